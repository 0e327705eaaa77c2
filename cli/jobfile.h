/* Reading job files: a shell-like line of words per job, or a CSV table. */
#ifndef VANTLE_JOBFILE_H
#define VANTLE_JOBFILE_H

#include <stddef.h>

/* Both readers take the whole file as one NUL-terminated text (which holds no
 * other NUL) and unquote fields in place; *pos is where the next job starts,
 * *lines counts the line feeds read so far and *line is the line the job
 * starts on. They answer the number of words or fields (growing *words to
 * *cap), 0 at the end, or -1 with the reason in *why. */

/* The words of the next job, split as a POSIX shell splits a command line,
 * up to the next line feed that is not quoted or escaped. */
int next_job(char *text, size_t *pos, long *lines, long *line, char ***words, size_t *cap, const char **why);

/* The fields of the next record of a CSV table (RFC 4180). */
int next_record(char *text, size_t *pos, long *lines, long *line, char ***fields, size_t *cap, const char **why);

#endif
