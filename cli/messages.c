/* The command's messages: whole lines to standard error, and usage errors,
 * which a table's row may capture as the failure of its own job. */
#include "cli.h"

#include <stdarg.h>
#include <stdlib.h>
#include <stdio.h>
#include <unistd.h>

int verbose;

/* One line to standard error, written at once: workers share it, and a line
 * in pieces could be cut by another's. Control bytes in it (a file name with
 * a line feed or an escape sequence) are shown as \xNN, so that no name can
 * forge a line of the summary or reach the terminal. */
static void write_line(const char *prefix, const char *format, va_list args)
{
    char text[2048], line[4 * sizeof text + 16];
    vsnprintf(text, sizeof text, format, args);
    size_t n = (size_t)snprintf(line, sizeof line, "%s", prefix);
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p)
        if (*p < 0x20 || *p == 0x7F)
            n += (size_t)snprintf(line + n, sizeof line - n, "\\x%02x", *p);
        else
            line[n++] = (char)*p;
    line[n++] = '\n';
    if (write(STDERR_FILENO, line, n) < 0) {
        /* nowhere left to say it */
    }
}

void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_line("vantle: ", format, args);
    va_end(args);
}

/* A line of a summary or a warning, without the command's name. */
void note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_line("", format, args);
    va_end(args);
}

/* Planning a run cannot go on without memory, and nothing has been written
 * yet: the command ends, exit status 1. */
void out_of_memory(void)
{
    say("out of memory");
    exit(1);
}

/* Where usage errors go instead of standard error while a table's row is
 * read: a bad row is a failure of its job, not of the batch. */
char *usage_capture;
size_t usage_capture_size;

/* A usage error: the message, a pointer to help, and exit status 2. */
int usage_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (usage_capture) {
        vsnprintf(usage_capture, usage_capture_size, format, args);
        va_end(args);
        return 2;
    }
    write_line("vantle: ", format, args);
    va_end(args);
    fputs("(see vantle help)\n", stderr);
    return 2;
}
