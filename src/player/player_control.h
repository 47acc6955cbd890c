// player_control.h — the player control record `pc`: the commands the main thread sends
// to the player thread, and the playback status the player thread reports back.
//
// Every operation below runs on the main thread (pc_init/pc_deinit at start-up and
// shutdown). Those that send a command return once the player thread has finished it.
#pragma once
#include "core/notify.h"
#include "pcm/audio_format.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qlx {

struct song;

enum player_state : uint8_t {
	PLAYER_STATE_STOP = 0,
	PLAYER_STATE_PAUSE = 1,
	PLAYER_STATE_PLAY = 2,
};

enum player_command : uint8_t {
	PLAYER_COMMAND_NONE = 0,
	PLAYER_COMMAND_EXIT = 1,
	PLAYER_COMMAND_STOP = 2,
	PLAYER_COMMAND_PLAY = 3,
	PLAYER_COMMAND_PAUSE = 4,
	PLAYER_COMMAND_SEEK = 5,
	PLAYER_COMMAND_CLOSE_AUDIO = 6,
	PLAYER_COMMAND_QUEUE = 7, // next_song is to be played after the current one
	// Drops the queued song; when it has already begun playing, playback stops.
	PLAYER_COMMAND_CANCEL = 8,
};

enum player_error : uint8_t {
	PLAYER_ERROR_NONE = 0,
	PLAYER_ERROR_FILE = 1,  // the decoder failed on errored_song
	PLAYER_ERROR_AUDIO = 2, // no audio output could be opened or played to
};

struct player_control {
	unsigned buffer_chunks = 0;        // size of the music buffer
	unsigned buffered_before_play = 0; // chunks decoded before playback starts

	std::thread thread; // not joinable while no player thread runs

	// The player thread sleeps on it; the main thread, the decoder thread and the
	// output threads signal it.
	qlx::notify notify;

	// Written by the main thread while no command is pending, cleared by the player.
	std::atomic<player_command> command{PLAYER_COMMAND_NONE};

	// Status: written by the player thread, read by the main thread at any time.
	std::atomic<player_state> state{PLAYER_STATE_STOP};
	std::atomic<player_error> error{PLAYER_ERROR_NONE};
	std::atomic<uint16_t> bit_rate{0}; // kbit/s of the chunk being played

	// Guards audio_format and total_play_time, which a 32-bit box cannot read in
	// one word; read them with getPlayerAudioFormat and getPlayerTotalPlayTime.
	std::mutex status_mutex;
	// What the current song's decoder produces; cleared at each song start.
	qlx::audio_format audio_format{};

	std::atomic<float> total_time{0};   // duration of the current song, seconds
	std::atomic<float> elapsed_time{0}; // position of the chunk being played, seconds

	// The song passed with PLAY or QUEUE; nullptr once the player has taken it or
	// dropped it. The player clears it on its own, when the queued song begins and when
	// a run ends with it still queued, so SEEK has a slot of its own.
	std::atomic<song *> next_song{nullptr};
	// Set by the player when the queued song begins, before it tells the playlist
	// controller, and cleared with each QUEUE: how the controller learns that the
	// queued song began, also when it sees the run stopped first (the song was short
	// and the main thread slow).
	std::atomic<bool> queued_begun{false};
	// The song passed with SEEK; the player clears it once a playback run takes the
	// seek, and leaves it when it found nothing playing.
	std::atomic<song *> seek_song{nullptr};
	std::atomic<const song *> errored_song{nullptr}; // the song `error` refers to

	double seek_where = 0; // seconds; written with SEEK, and with PLAY (where it begins)

	std::atomic<float> cross_fade_seconds{0}; // 0 disables cross-fading

	double total_play_time = 0; // seconds handed to the outputs since start-up
};

extern player_control pc;

void pc_init(unsigned buffer_chunks, unsigned buffered_before_play);
void pc_deinit();

// Starts the player thread (which starts the decoder thread). Failing is fatal.
void player_create();

// Stops the running song if any and starts `song`, at `seconds` into it: nothing
// before that reaches an output. The song stays the caller's and must outlive its
// playback (pc_song_deleted tells the player when it goes).
void playerPlay(song *song, float seconds = 0);

// Toggles pause; nothing while stopped.
void playerPause();
void playerSetPause(bool pause);

// Makes the player thread exit and joins it.
void playerKill();

// Stops playback and closes the outputs; the music buffer is made anew.
void playerWait();

// Hands the song to play after the current one. No song may be queued already.
void queueSong(song *song);

// Drops the queued song; if it has already begun playing, playback stops.
void pc_cancel();

// Seeks to `seconds` in `song`, switching to it if it is not the one playing, and drops
// the queued song. False while stopped, also when playback ended just before the player
// took the seek; true otherwise, even when the song cannot seek (it goes on).
bool pc_seek(song *song, float seconds);

// The song is about to be freed: forget an error that refers to it.
void pc_song_deleted(const song *song);

player_state getPlayerState();
player_error getPlayerError();
uint16_t getPlayerBitRate();
float getPlayerCrossFade();
double getPlayerTotalPlayTime();
audio_format getPlayerAudioFormat();

int getPlayerElapsedTime(); // rounded seconds
int getPlayerTotalTime();   // rounded seconds

void clearPlayerError();

// The error as text, or nullptr without an error. The text lives in one static
// buffer until the next call: print it at once. Main thread only.
const char *getPlayerErrorStr();

// Negative values count as 0. Raises the "options" idle event.
void setPlayerCrossFade(float seconds);

} // namespace qlx
