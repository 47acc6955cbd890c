// smp86xx_output.h — what the SMP86xx output plug-in exports: its output record, looked up
// by the daemon as "smp86xx", and the callbacks and variables that the chip's libraries
// expect from the application they are linked into.
#pragma once
#include "output/output_api.h"

#include <cstddef>
#include <cstdint>

#define SMP86XX_EXPORT __attribute__((visibility("default")))

extern "C" {

SMP86XX_EXPORT extern const qlx::audio_output_plugin smp86xx;
// Beside the record, as the daemon looks for it: plays out what the FIFO holds.
SMP86XX_EXPORT bool smp86xx_drain(void *data);

SMP86XX_EXPORT void *RMMalloc(size_t size);
SMP86XX_EXPORT void RMFree(void *ptr);
SMP86XX_EXPORT void *RMCalloc(size_t count, size_t size);
SMP86XX_EXPORT void *RMMemset(void *buffer, uint32_t fill, size_t length); // low byte of fill
SMP86XX_EXPORT void *RMMemcpy(void *dest, const void *src, size_t length);
SMP86XX_EXPORT int32_t RMMemcmp(const void *a, const void *b, size_t length);

// Print the formatted text to standard output when the low byte of `active` is set;
// the file and line are not used.
SMP86XX_EXPORT void RMDBGLOG_implementation(int32_t active, const char *file, int32_t line,
                                            const char *format, ...)
        __attribute__((format(printf, 4, 5)));
SMP86XX_EXPORT void RMDBGPRINT_implementation(int32_t active, const char *file, int32_t line,
                                              const char *format, ...)
        __attribute__((format(printf, 4, 5)));

SMP86XX_EXPORT extern int32_t verbose_stderr;
SMP86XX_EXPORT extern uint8_t manutest;

} // extern "C"
