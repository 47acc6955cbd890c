// tag_ape.h — reads the APEv2 tag at the end of a file. Any thread.
#pragma once

namespace qlx {

struct tag;

// The file's APE items that map to tag types, or nullptr when there are none.
struct tag *tag_ape_load(const char *path);

} // namespace qlx
