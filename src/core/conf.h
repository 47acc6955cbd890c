// conf.h — the configuration file: the table of known settings and its typed getters.
// Read once on the main thread at start-up; the getters are then called while the
// subsystems initialise; a few are read later by worker threads (marking them used
// is atomic), none is written after start-up.
#pragma once
#include <glib.h>
#include <string>
#include <vector>

namespace qlx {

inline constexpr const char *CONF_MUSIC_DIR = "music_directory";
inline constexpr const char *CONF_PLAYLIST_DIR = "playlist_directory";
inline constexpr const char *CONF_FOLLOW_INSIDE_SYMLINKS = "follow_inside_symlinks";
inline constexpr const char *CONF_FOLLOW_OUTSIDE_SYMLINKS = "follow_outside_symlinks";
inline constexpr const char *CONF_DB_FILE = "db_file";
inline constexpr const char *CONF_STICKER_FILE = "sticker_file";
inline constexpr const char *CONF_LOG_FILE = "log_file";
inline constexpr const char *CONF_PID_FILE = "pid_file";
inline constexpr const char *CONF_STATE_FILE = "state_file";
inline constexpr const char *CONF_USER = "user";
inline constexpr const char *CONF_GROUP = "group";
inline constexpr const char *CONF_BIND_TO_ADDRESS = "bind_to_address";
inline constexpr const char *CONF_PORT = "port";
inline constexpr const char *CONF_LOG_LEVEL = "log_level";
inline constexpr const char *CONF_ZEROCONF_NAME = "zeroconf_name";
inline constexpr const char *CONF_ZEROCONF_ENABLED = "zeroconf_enabled";
inline constexpr const char *CONF_PASSWORD = "password";
inline constexpr const char *CONF_DEFAULT_PERMS = "default_permissions";
inline constexpr const char *CONF_AUDIO_OUTPUT = "audio_output";
inline constexpr const char *CONF_AUDIO_OUTPUT_FORMAT = "audio_output_format";
inline constexpr const char *CONF_MIXER_TYPE = "mixer_type";
inline constexpr const char *CONF_REPLAYGAIN = "replaygain";
inline constexpr const char *CONF_REPLAYGAIN_PREAMP = "replaygain_preamp";
inline constexpr const char *CONF_REPLAYGAIN_MISSING_PREAMP = "replaygain_missing_preamp";
inline constexpr const char *CONF_VOLUME_NORMALIZATION = "volume_normalization";
inline constexpr const char *CONF_SAMPLERATE_CONVERTER = "samplerate_converter";
inline constexpr const char *CONF_AUDIO_BUFFER_SIZE = "audio_buffer_size";
inline constexpr const char *CONF_BUFFER_BEFORE_PLAY = "buffer_before_play";
inline constexpr const char *CONF_HTTP_PROXY_HOST = "http_proxy_host";
inline constexpr const char *CONF_HTTP_PROXY_PORT = "http_proxy_port";
inline constexpr const char *CONF_HTTP_PROXY_USER = "http_proxy_user";
inline constexpr const char *CONF_HTTP_PROXY_PASSWORD = "http_proxy_password";
inline constexpr const char *CONF_CONN_TIMEOUT = "connection_timeout";
inline constexpr const char *CONF_MAX_CONN = "max_connections";
inline constexpr const char *CONF_MAX_PLAYLIST_LENGTH = "max_playlist_length";
inline constexpr const char *CONF_MAX_COMMAND_LIST_SIZE = "max_command_list_size";
inline constexpr const char *CONF_MAX_OUTPUT_BUFFER_SIZE = "max_output_buffer_size";
inline constexpr const char *CONF_FS_CHARSET = "filesystem_charset";
inline constexpr const char *CONF_ID3V1_ENCODING = "id3v1_encoding";
inline constexpr const char *CONF_METADATA_TO_USE = "metadata_to_use";
inline constexpr const char *CONF_SAVE_ABSOLUTE_PATHS = "save_absolute_paths_in_playlists";
inline constexpr const char *CONF_DECODER = "decoder";
inline constexpr const char *CONF_INPUT = "input";
inline constexpr const char *CONF_GAPLESS_MP3_PLAYBACK = "gapless_mp3_playback";
inline constexpr const char *CONF_FILTER = "filter";
// The web client's HTTP listener: off unless a port is set.
inline constexpr const char *CONF_HTTP_PORT = "http_port";
inline constexpr const char *CONF_HTTP_BIND_TO_ADDRESS = "http_bind_to_address";
// Watching the music directory: off unless asked for.
inline constexpr const char *CONF_AUTO_UPDATE = "auto_update";
inline constexpr const char *CONF_AUTO_UPDATE_DEPTH = "auto_update_depth";
inline constexpr const char *CONF_AUTO_UPDATE_INTERVAL = "auto_update_interval";

// One name/value pair inside a block.
struct block_param {
	std::string name;
	std::string value;
	int line = 0;
	mutable bool used = false; // set when a block getter returns it
};

// One occurrence of a setting in the file.
struct config_param {
	std::string value; // empty for a block
	bool has_value = false;
	int line = 0;
	std::vector<block_param> block_params;
	mutable bool used = false; // set whenever a getter returns this occurrence
};

void config_global_init();
void config_global_finish(); // frees every occurrence; the table can be read again
void config_global_check();  // warns of block keys nobody asked for

bool config_read_file(const char *path, GError **error_r);

// The occurrence after `last` (the first with nullptr), or nullptr.
const config_param *config_get_next_param(const char *name, const config_param *last);
inline const config_param *config_get_param(const char *name)
{
	return config_get_next_param(name, nullptr);
}

// Returned texts are borrowed from the table until config_global_finish.
const char *config_get_string(const char *name, const char *default_value);
// Expanded with parsePath (fatal when that fails); nullptr when absent. The expansion
// replaces the stored value, so a pointer from an earlier config_get_string of the
// same setting is no longer valid.
const char *config_get_path(const char *name);
// Values are integers in base 0 (decimal, 0x hexadecimal, 0 octal); a bad value is fatal.
unsigned config_get_positive(const char *name, unsigned default_value);
bool config_get_bool(const char *name, bool default_value);

const block_param *config_get_block_param(const config_param *param, const char *name);
bool config_get_block_bool(const config_param *param, const char *name, bool default_value);
bool config_add_block_param(config_param *param, const char *name, const char *value, int line,
                            GError **error_r);

} // namespace qlx

// Exported from the executable for output plug-ins loaded with dlopen, which treat
// the block as opaque.
extern "C" {
const char *config_get_block_string(const qlx::config_param *param, const char *name,
                                    const char *default_value);
unsigned config_get_block_unsigned(const qlx::config_param *param, const char *name,
                                   unsigned default_value);
}
