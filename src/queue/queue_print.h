// queue_print.h — queue entries as protocol lines. Main thread.
#pragma once
#include <cstdint>

namespace qlx {

struct client;
struct queue;

// For each position of [start, end): the song's lines, then "Pos: " and "Id: ".
void queue_print_info(client *client, const struct queue *queue, unsigned start, unsigned end);

// "position:uri" for each position of [start, end).
void queue_print_uris(client *client, const struct queue *queue, unsigned start, unsigned end);

// The queue_print_info block of every entry changed since `version`.
void queue_print_changes_info(client *client, const struct queue *queue, uint32_t version);

// "cpos: " and "Id: " of every entry changed since `version`.
void queue_print_changes_position(client *client, const struct queue *queue, uint32_t version);

} // namespace qlx
