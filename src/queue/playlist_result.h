// playlist_result.h — outcome of a queue, player-control or stored-playlist operation;
// the command layer turns it into a reply (print_playlist_result).
#pragma once

namespace qlx {

enum playlist_result {
	PLAYLIST_RESULT_SUCCESS = 0,
	PLAYLIST_RESULT_ERRNO = 1, // see errno
	PLAYLIST_RESULT_DENIED = 2,
	PLAYLIST_RESULT_NO_SUCH_SONG = 3,
	PLAYLIST_RESULT_NO_SUCH_LIST = 4,
	PLAYLIST_RESULT_LIST_EXISTS = 5,
	PLAYLIST_RESULT_BAD_NAME = 6,
	PLAYLIST_RESULT_BAD_RANGE = 7,
	PLAYLIST_RESULT_NOT_PLAYING = 8,
	PLAYLIST_RESULT_TOO_LARGE = 9,
	PLAYLIST_RESULT_DISABLED = 10,
};

} // namespace qlx
