// conf.cpp — parser of the configuration file and the table its getters read.
#define G_LOG_DOMAIN "config"

#include "core/conf.h"

#include "core/free_with.h"
#include "core/path_util.h"
#include "protocol/tokenizer.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

namespace qlx {

namespace {

// Decoder and update threads read a few settings while they run; marking an
// occurrence used must not race with another reader doing the same.
void mark_used(bool &used)
{
	std::atomic_ref<bool>(used).store(true, std::memory_order_relaxed);
}

bool was_used(bool &used)
{
	return std::atomic_ref<bool>(used).load(std::memory_order_relaxed);
}

// The file is read in pieces of at most this many bytes less one; a longer line is
// split and each piece counts as a line of its own.
constexpr size_t config_line_size = 4176;

struct config_entry {
	const char *name;
	bool repeatable;
	bool block;
	// In file order; the occurrences are allocated one by one so that the
	// pointers handed out by the getters stay valid while the list grows.
	std::vector<std::unique_ptr<config_param>> params;
};

config_entry config_entries[] = {
        {CONF_MUSIC_DIR, false, false, {}},
        {CONF_PLAYLIST_DIR, false, false, {}},
        {CONF_FOLLOW_INSIDE_SYMLINKS, false, false, {}},
        {CONF_FOLLOW_OUTSIDE_SYMLINKS, false, false, {}},
        {CONF_AUTO_UPDATE, false, false, {}},
        {CONF_AUTO_UPDATE_DEPTH, false, false, {}},
        {CONF_AUTO_UPDATE_INTERVAL, false, false, {}},
        {CONF_DB_FILE, false, false, {}},
        {CONF_STICKER_FILE, false, false, {}},
        {CONF_LOG_FILE, false, false, {}},
        {CONF_PID_FILE, false, false, {}},
        {CONF_STATE_FILE, false, false, {}},
        {CONF_USER, false, false, {}},
        {CONF_GROUP, false, false, {}},
        {CONF_BIND_TO_ADDRESS, true, false, {}},
        {CONF_PORT, false, false, {}},
        {CONF_LOG_LEVEL, false, false, {}},
        {CONF_ZEROCONF_NAME, false, false, {}},
        {CONF_ZEROCONF_ENABLED, false, false, {}},
        {CONF_PASSWORD, true, false, {}},
        {CONF_DEFAULT_PERMS, false, false, {}},
        {CONF_AUDIO_OUTPUT, true, true, {}},
        {CONF_AUDIO_OUTPUT_FORMAT, false, false, {}},
        {CONF_MIXER_TYPE, false, false, {}},
        {CONF_REPLAYGAIN, false, false, {}},
        {CONF_REPLAYGAIN_PREAMP, false, false, {}},
        {CONF_REPLAYGAIN_MISSING_PREAMP, false, false, {}},
        {CONF_VOLUME_NORMALIZATION, false, false, {}},
        {CONF_SAMPLERATE_CONVERTER, false, false, {}},
        {CONF_AUDIO_BUFFER_SIZE, false, false, {}},
        {CONF_BUFFER_BEFORE_PLAY, false, false, {}},
        {CONF_HTTP_PROXY_HOST, false, false, {}},
        {CONF_HTTP_PROXY_PORT, false, false, {}},
        {CONF_HTTP_PROXY_USER, false, false, {}},
        {CONF_HTTP_PROXY_PASSWORD, false, false, {}},
        {CONF_CONN_TIMEOUT, false, false, {}},
        {CONF_MAX_CONN, false, false, {}},
        {CONF_MAX_PLAYLIST_LENGTH, false, false, {}},
        {CONF_MAX_COMMAND_LIST_SIZE, false, false, {}},
        {CONF_MAX_OUTPUT_BUFFER_SIZE, false, false, {}},
        {CONF_FS_CHARSET, false, false, {}},
        {CONF_ID3V1_ENCODING, false, false, {}},
        {CONF_METADATA_TO_USE, false, false, {}},
        {CONF_SAVE_ABSOLUTE_PATHS, false, false, {}},
        {CONF_DECODER, true, true, {}},
        {CONF_INPUT, true, true, {}},
        {CONF_GAPLESS_MP3_PLAYBACK, false, false, {}},
        {CONF_FILTER, true, true, {}},
        {CONF_HTTP_PORT, false, false, {}},
        {CONF_HTTP_BIND_TO_ADDRESS, true, false, {}},
};

static_assert(std::size(config_entries) == 50);

GQuark config_quark()
{
	return g_quark_from_static_string("config");
}

config_entry *config_find_entry(const char *name)
{
	for (auto &entry : config_entries)
		if (strcmp(entry.name, name) == 0)
			return &entry;
	return nullptr;
}

config_param *config_find_next(const char *name, const config_param *last)
{
	config_entry *entry = config_find_entry(name);
	if (entry == nullptr || entry->params.empty())
		return nullptr;

	config_param *param = nullptr;
	if (last == nullptr) {
		param = entry->params.front().get();
	} else {
		for (size_t i = 0; i + 1 < entry->params.size(); ++i) {
			if (entry->params[i].get() == last) {
				param = entry->params[i + 1].get();
				break;
			}
		}
	}

	if (param != nullptr)
		mark_used(param->used);
	return param;
}

char *skip_blanks(char *p)
{
	while (g_ascii_isspace(*p))
		++p;
	return p;
}

// After a token only white space and a comment may follow. *comment_r is set
// when a comment runs to the end of the piece.
bool only_comment_follows(char *p, bool *comment_r)
{
	p = skip_blanks(p);
	if (*p == '#') {
		*comment_r = true;
		return true;
	}
	return *p == 0;
}

// One piece of a line, up to and including its newline; *whole_r tells whether the
// newline was reached. Returns the number of bytes read, 0 at the end of the file.
size_t read_piece(FILE *fp, char *buffer, bool *whole_r)
{
	size_t n = 0;
	*whole_r = false;
	while (n + 1 < config_line_size) {
		const int ch = getc(fp);
		if (ch == EOF)
			break;
		buffer[n++] = static_cast<char>(ch);
		if (ch == '\n') {
			*whole_r = true;
			break;
		}
	}
	buffer[n] = 0;
	return n;
}

struct config_parser {
	int line = 0;
	// the block being read, appended to its entry once its '}' is seen
	config_entry *block_entry = nullptr;
	std::unique_ptr<config_param> block;
};

// The quoted value that ends a setting line, with nothing but a comment after it; nullptr
// with the error set otherwise.
const char *read_value(char *p, int line, bool *comment_r, GError **error_r)
{
	GError *error = nullptr;
	const char *value = tokenizer_next_string(&p, &error);
	if (value == nullptr) {
		if (error == nullptr)
			g_set_error(error_r, config_quark(), 0, "line %i: Value missing", line);
		else
			g_propagate_prefixed_error(error_r, error, "line %i: ", line);
		return nullptr;
	}

	if (!only_comment_follows(p, comment_r)) {
		g_set_error(error_r, config_quark(), 0, "line %i: Unknown tokens after value",
		            line);
		return nullptr;
	}
	return value;
}

bool parse_block_line(config_parser &parser, char *p, bool *comment_r, GError **error_r)
{
	const int line = parser.line;

	if (*p == '}') {
		if (!only_comment_follows(p + 1, comment_r)) {
			g_set_error(error_r, config_quark(), 0, "line %i: Unknown tokens after '}'",
			            line);
			return false;
		}

		parser.block_entry->params.push_back(std::move(parser.block));
		parser.block_entry = nullptr;
		return true;
	}

	const char *name = tokenizer_next_word(&p, error_r);
	if (name == nullptr) {
		// a word at a non-blank character either succeeds or fails
		g_prefix_error(error_r, "line %i: ", line);
		return false;
	}

	const char *value = read_value(p, line, comment_r, error_r);
	if (value == nullptr)
		return false;

	return config_add_block_param(parser.block.get(), name, value, line, error_r);
}

bool parse_setting_line(config_parser &parser, char *p, bool *comment_r, GError **error_r)
{
	const int line = parser.line;

	const char *name = tokenizer_next_word(&p, error_r);
	if (name == nullptr) {
		g_prefix_error(error_r, "line %i: ", line);
		return false;
	}

	config_entry *entry = config_find_entry(name);
	if (entry == nullptr) {
		g_set_error(error_r, config_quark(), 0,
		            "unrecognized parameter in config file at line %i: %s\n", line, name);
		return false;
	}

	if (!entry->params.empty() && !entry->repeatable) {
		g_set_error(error_r, config_quark(), 0,
		            "config parameter \"%s\" is first defined on line %i and "
		            "redefined on line %i\n",
		            name, entry->params.front()->line, line);
		return false;
	}

	if (entry->block) {
		if (*p != '{') {
			g_set_error(error_r, config_quark(), 0, "line %i: '{' expected", line);
			return false;
		}

		if (!only_comment_follows(p + 1, comment_r)) {
			g_set_error(error_r, config_quark(), 0, "line %i: Unknown tokens after '{'",
			            line);
			return false;
		}

		parser.block = std::make_unique<config_param>();
		parser.block->line = line;
		parser.block_entry = entry;
		return true;
	}

	const char *value = read_value(p, line, comment_r, error_r);
	if (value == nullptr)
		return false;

	auto param = std::make_unique<config_param>();
	param->value = value;
	param->has_value = true;
	param->line = line;
	entry->params.push_back(std::move(param));
	return true;
}

bool parse_piece(config_parser &parser, char *piece, bool *comment_r, GError **error_r)
{
	char *p = skip_blanks(piece);
	if (*p == 0)
		return true;
	if (*p == '#') {
		*comment_r = true;
		return true;
	}

	if (parser.block_entry != nullptr)
		return parse_block_line(parser, p, comment_r, error_r);
	return parse_setting_line(parser, p, comment_r, error_r);
}

// 1 for a true word, 0 for a false one, -1 for anything else.
int parse_bool(const char *value)
{
	static constexpr const char *t[] = {"yes", "true", "1"};
	static constexpr const char *f[] = {"no", "false", "0"};

	for (const char *word : t)
		if (g_ascii_strcasecmp(value, word) == 0)
			return 1;
	for (const char *word : f)
		if (g_ascii_strcasecmp(value, word) == 0)
			return 0;
	return -1;
}

// Base-0 conversion, done in 64 bits so that the same text gives the same result on
// 32-bit and 64-bit hosts. A number that does not fit into unsigned is as invalid as
// trailing text: narrowing it would silently give some other value.
long long parse_number(const char *value, int line)
{
	char *end;
	const long long n = strtoll(value, &end, 0);
	if (*end != 0 || n > static_cast<long long>(UINT_MAX))
		g_error("Not a valid number in line %i", line);
	return n;
}

} // namespace

void config_global_init() {}

void config_global_finish()
{
	for (auto &entry : config_entries)
		entry.params.clear();
}

void config_global_check()
{
	for (const auto &entry : config_entries) {
		for (const auto &param : entry.params) {
			if (!was_used(param->used))
				continue;

			for (const auto &bp : param->block_params)
				if (!was_used(bp.used))
					g_warning("option '%s' on line %i was not recognized",
					          bp.name.c_str(), bp.line);
		}
	}
}

bool config_read_file(const char *path, GError **error_r)
{
	g_debug("loading file %s", path);

	const unique_file fp(fopen(path, "r"));
	if (fp == nullptr) {
		const int e = errno;
		g_set_error(error_r, config_quark(), e, "Failed to open %s: %s", path,
		            g_strerror(e));
		return false;
	}

	config_parser parser;
	// A piece that continues a comment is still that comment: the tail of an
	// over-long commented-out line must not take effect as a setting.
	bool in_comment = false;
	char buffer[config_line_size];
	bool whole;
	while (read_piece(fp.get(), buffer, &whole) > 0) {
		++parser.line;

		if (in_comment) {
			in_comment = !whole;
			continue;
		}

		bool comment = false;
		if (!parse_piece(parser, buffer, &comment, error_r))
			return false;
		in_comment = comment && !whole;
	}

	if (ferror(fp.get())) {
		// e.g. a directory, which opens but cannot be read
		const int e = errno;
		g_set_error(error_r, config_quark(), e, "Failed to read %s: %s", path,
		            g_strerror(e));
		return false;
	}

	if (parser.block_entry != nullptr) {
		g_set_error_literal(error_r, config_quark(), 0, "Expected '}' before end-of-file");
		return false;
	}

	return true;
}

const config_param *config_get_next_param(const char *name, const config_param *last)
{
	return config_find_next(name, last);
}

const char *config_get_string(const char *name, const char *default_value)
{
	const config_param *param = config_find_next(name, nullptr);
	if (param == nullptr || !param->has_value)
		return default_value;
	return param->value.c_str();
}

const char *config_get_path(const char *name)
{
	config_param *param = config_find_next(name, nullptr);
	if (param == nullptr || !param->has_value)
		return nullptr;

	const unique_gchar path(parsePath(param->value.c_str()));
	if (path == nullptr)
		g_error("error parsing \"%s\" at line %i\n", name, param->line);

	param->value = path.get();
	return param->value.c_str();
}

unsigned config_get_positive(const char *name, unsigned default_value)
{
	const config_param *param = config_find_next(name, nullptr);
	if (param == nullptr || !param->has_value)
		return default_value;

	const long long n = parse_number(param->value.c_str(), param->line);
	if (n < 1)
		g_error("Not a positive number in line %i", param->line);
	return static_cast<unsigned>(n);
}

bool config_get_bool(const char *name, bool default_value)
{
	const config_param *param = config_find_next(name, nullptr);
	if (param == nullptr || !param->has_value)
		return default_value;

	const int value = parse_bool(param->value.c_str());
	if (value < 0)
		g_error("%s is not a boolean value (yes, true, 1) or (no, false, 0) on line %i\n",
		        name, param->line);
	return value != 0;
}

const block_param *config_get_block_param(const config_param *param, const char *name)
{
	if (param == nullptr)
		return nullptr;

	for (const auto &bp : param->block_params) {
		if (bp.name == name) {
			mark_used(bp.used);
			return &bp;
		}
	}
	return nullptr;
}

bool config_get_block_bool(const config_param *param, const char *name, bool default_value)
{
	const block_param *bp = config_get_block_param(param, name);
	if (bp == nullptr)
		return default_value;

	const int value = parse_bool(bp->value.c_str());
	if (value < 0)
		g_error("%s is not a boolean value (yes, true, 1) or (no, false, 0) on line %i\n",
		        bp->name.c_str(), bp->line);
	return value != 0;
}

bool config_add_block_param(config_param *param, const char *name, const char *value, int line,
                            GError **error_r)
{
	for (const auto &bp : param->block_params) {
		if (bp.name == name) {
			g_set_error(error_r, config_quark(), 0,
			            "\"%s\" first defined on line %i, and redefined on line %i\n",
			            name, bp.line, line);
			return false;
		}
	}

	param->block_params.push_back(block_param{name, value, line});
	return true;
}

} // namespace qlx

const char *config_get_block_string(const qlx::config_param *param, const char *name,
                                    const char *default_value)
{
	const qlx::block_param *bp = qlx::config_get_block_param(param, name);
	if (bp == nullptr)
		return default_value;
	return bp->value.c_str();
}

unsigned config_get_block_unsigned(const qlx::config_param *param, const char *name,
                                   unsigned default_value)
{
	const qlx::block_param *bp = qlx::config_get_block_param(param, name);
	if (bp == nullptr)
		return default_value;

	const long long n = qlx::parse_number(bp->value.c_str(), bp->line);
	if (n < 0)
		g_error("Not a positive number in line %i", bp->line);
	return static_cast<unsigned>(n);
}
