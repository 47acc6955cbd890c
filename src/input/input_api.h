// input_api.h — the record every input plug-in provides. A null slot means "not supported".
#pragma once
#include "input/input_stream.h"

#include <cstddef>

namespace qlx {

struct config_param;

struct input_plugin {
	const char *name = nullptr; // matched against the "plugin" key of "input" blocks

	// Global set-up with the plug-in's block (or nullptr); false disables it.
	bool (*init)(const config_param *param) = nullptr;
	void (*finish)() = nullptr;

	// Accepts the URI (setting plugin, data and the metadata fields) or refuses it,
	// releasing whatever it allocated.
	bool (*open)(input_stream *is, const char *uri) = nullptr;
	void (*close)(input_stream *is) = nullptr; // mandatory
	struct tag *(*tag)(input_stream *is) = nullptr;
	int (*buffer)(input_stream *is) = nullptr;
	size_t (*read)(input_stream *is, void *ptr, size_t size) = nullptr; // mandatory
	bool (*eof)(input_stream *is) = nullptr;                            // mandatory
	// Mandatory when the stream is seekable.
	bool (*seek)(input_stream *is, input_offset offset, int whence) = nullptr;
};

} // namespace qlx
