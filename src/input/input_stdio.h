// input_stdio.h — a stdio FILE over an input stream, for readers written against stdio.
#pragma once
#include <cstdio>

namespace qlx {

struct input_stream;

// A read-only FILE over the stream, positioned at its start. It reads the stream in
// windows of 16 KiB and seeks only its own position, so that readers which look at a
// file's start and end (tags) read a small file once. The stream must stay open until
// the FILE is closed, and is left open then. nullptr on failure.
FILE *input_stream_fopen(input_stream *is);

} // namespace qlx
