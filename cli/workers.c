/* Running jobs: in this process for one, on worker processes for many, so
 * that a job that takes its process down takes no other job with it. */
#define _GNU_SOURCE /* sched_getaffinity */

#include "cli.h"

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct result {
    int32_t index;
    int32_t ok;
    char why[1016];
    struct warnings warnings;
};
_Static_assert(sizeof(struct result) <= PIPE_BUF, "a result fits one atomic pipe write");

/* A warning of the run: its text, the first of the jobs that gave it and
 * how many did. */
struct tally {
    char *text;
    size_t first_job;
    size_t jobs;
};

struct tallies {
    struct tally *items;
    size_t count;
};

static void count_warnings(struct tallies *t, size_t job, const struct warnings *w)
{
    for (const char *line = w->text; line < w->text + w->used; line += strlen(line) + 1) {
        size_t k = 0;
        while (k < t->count && strcmp(t->items[k].text, line) != 0)
            ++k;
        if (k < t->count) { /* the first in the run's order, however the workers finish */
            ++t->items[k].jobs;
            t->items[k].first_job = job < t->items[k].first_job ? job : t->items[k].first_job;
            continue;
        }
        struct tally *grown = realloc(t->items, sizeof *grown * (t->count + 1));
        char *text = strdup(line);
        if (!grown || !text)
            out_of_memory();
        t->items = grown;
        t->items[t->count++] = (struct tally){text, job, 1};
    }
}

/* The file a job concerns, and for a job of a batch its file and line. */
static void name_job(const struct job *j, char *where, size_t size)
{
    if (j->file)
        snprintf(where, size, "%s (%s:%ld)", job_name(j), j->file, j->line);
    else
        snprintf(where, size, "%s", job_name(j));
}

/* Each warning of the run once, naming the first file that gave it and how
 * many others did. */
static void report_warnings(const struct job_list *list, struct tallies *t)
{
    for (size_t k = 0; k < t->count; ++k) {
        char where[512];
        name_job(&list->jobs[t->items[k].first_job], where, sizeof where);
        const size_t others = t->items[k].jobs - 1;
        if (others)
            note("%s and %zu other file%s: warning: %s", where, others, others == 1 ? "" : "s", t->items[k].text);
        else
            note("%s: warning: %s", where, t->items[k].text);
        free(t->items[k].text);
    }
    free(t->items);
    *t = (struct tallies){NULL, 0};
}

/* A signal handler may portably write just this kind of object; run_many polls it between reads. */
static volatile sig_atomic_t interrupted;

static void on_interrupt(int sig)
{
    (void)sig;
    interrupted = 1;
}

static double now_seconds(void)
{
    /* The monotonic clock does not jump when the time of day is set, which would spoil the rate. */
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void worker(const struct job_list *list, int tasks, int results)
{
    signal(SIGINT, SIG_DFL);
    int32_t index;
    while (read(tasks, &index, sizeof index) == (ssize_t)sizeof index) {
        struct result r;
        memset(&r, 0, sizeof r);
        r.index = index;
        r.ok = run_job(&list->jobs[index], r.why, sizeof r.why, &r.warnings);
        if (write(results, &r, sizeof r) != (ssize_t)sizeof r)
            _exit(1);
    }
    _exit(0);
}

static void show_progress(size_t done, size_t total, double started)
{
    /* With 100 of 400 done in 50 seconds the rate is 2 a second, and the 300 left take 150
       seconds, shown as 2:30. */
    const double elapsed = now_seconds() - started, rate = elapsed > 0 ? (double)done / elapsed : 0;
    const double left = rate > 0 ? (double)(total - done) / rate : 0;
    fprintf(stderr, "\r\033[K%zu/%zu done, %.1f files/s, %d:%02d left", done, total, rate, (int)left / 60,
            (int)left % 60);
}

/* The CPUs this process may run on (its affinity mask, which a container, a
 * scheduler or taskset may have narrowed), not the machine's count. */
static int usable_cpus(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    /* The affinity call fails where the kernel's mask is larger than cpu_set_t; the count of
       online CPUs then serves. */
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? (int)online : 1;
}

/* What has come back from the workers. */
struct run_tally {
    size_t done, written, failed, with_warnings;
    struct result *failures; /* as many as memory allowed of the failed */
    struct tallies warnings;
};

/* Starts up to `jobs` workers on the two pipes' ends; pids gets those that
 * started (a failed fork leaves no -1 behind for kill() to take as "every
 * process"), and the count of them is answered. */
static int start_workers(const struct job_list *list, int jobs, const int tasks[2], const int results[2], pid_t *pids)
{
    fflush(NULL);
    int started_workers = 0;
    for (int w = 0; w < jobs; ++w) {
        const pid_t pid = fork();
        if (pid < 0) {
            say("cannot start worker %d of %d: %s", w + 1, jobs, strerror(errno));
            break;
        }
        if (pid == 0) {
            close(tasks[1]);
            close(results[0]);
            worker(list, tasks[0], results[1]);
        }
        pids[started_workers++] = pid;
    }
    return started_workers;
}

/* Counts a worker's result once; answers 0 for one that is no job of this
 * run or was counted already. */
static int take_result(struct run_tally *t, const struct job_list *list, char *reported, const struct result *r)
{
    if (r->index < 0 || (size_t)r->index >= list->count || reported[r->index])
        return 0;
    reported[r->index] = 1;
    ++t->done;
    t->with_warnings += r->warnings.used != 0;
    count_warnings(&t->warnings, (size_t)r->index, &r->warnings);
    if (r->ok) {
        ++t->written;
    } else {
        struct result *grown = realloc(t->failures, sizeof *grown * (t->failed + 1));
        if (grown) {
            t->failures = grown;
            t->failures[t->failed] = *r;
        }
        ++t->failed;
    }
    return 1;
}

/* The run's closing lines: its counts, then each failure with its reason. */
static void say_summary(const struct job_list *list, const struct run_tally *t, size_t total, size_t skipped, int jobs,
                        int progress)
{
    const size_t not_done = total - t->done;
    char extras[96] = "";
    if (skipped)
        snprintf(extras, sizeof extras, ", %zu skipped", skipped);
    if (t->with_warnings)
        snprintf(extras + strlen(extras), sizeof extras - strlen(extras), ", %zu with warnings", t->with_warnings);
    if (interrupted)
        say("interrupted: %zu written, %zu failed, %zu not done%s", t->written, t->failed, not_done, extras);
    else if (not_done)
        note("%zu written, %zu failed, %zu not done (%s)%s", t->written, t->failed, not_done,
             jobs == 0 ? "no worker started" : "a worker ended", extras);
    else if (t->failed || verbose || progress)
        note("%zu written, %zu failed%s", t->written, t->failed, extras);
    for (size_t k = 0; k < t->failed && t->failures; ++k) {
        const struct job *j = &list->jobs[t->failures[k].index];
        note("failed: %s: %s", j->input ? j->input : j->output, t->failures[k].why);
    }
}

/* Runs the chosen jobs on up to `jobs` worker processes; answers the run's
 * status. */
static int run_many(const struct job_list *list, const size_t *chosen, size_t total, size_t skipped, int jobs)
{
    struct run_tally t = {0, 0, 0, 0, NULL, {NULL, 0}};
    int tasks[2], results[2];
    if (pipe(tasks) != 0 || pipe(results) != 0) {
        say("cannot start workers: %s", strerror(errno));
        return 1;
    }
    if ((size_t)jobs > total)
        jobs = (int)total;
    pid_t *pids = calloc((size_t)jobs, sizeof *pids);
    char *reported = calloc(list->count ? list->count : 1, 1); /* by job index */
    size_t sent = 0;
    if (!pids || !reported) {
        say("out of memory");
        return 1;
    }
    jobs = start_workers(list, jobs, tasks, results, pids);
    close(tasks[0]);
    close(results[1]);
    if (verbose)
        say("%d worker%s", jobs, jobs == 1 ? "" : "s");

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    const int progress = isatty(STDERR_FILENO);
    const double started = now_seconds();
    /* Two tasks per worker wait in the pipe, so none is ever idle. */
    for (; sent < total && sent < (size_t)jobs * 2; ++sent) {
        const int32_t index = (int32_t)chosen[sent];
        if (write(tasks[1], &index, sizeof index) != (ssize_t)sizeof index)
            break;
    }
    if (sent == total)
        close(tasks[1]);
    while (t.done < total && !interrupted) {
        struct result r;
        const ssize_t n = read(results[0], &r, sizeof r);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != (ssize_t)sizeof r)
            break; /* every worker is gone */
        if (!take_result(&t, list, reported, &r))
            continue;
        if (sent < total) {
            const int32_t index = (int32_t)chosen[sent++];
            if (write(tasks[1], &index, sizeof index) != (ssize_t)sizeof index)
                break;
            if (sent == total)
                close(tasks[1]);
        }
        if (progress)
            show_progress(t.done, total, started);
    }
    if (sent < total || interrupted)
        close(tasks[1]);
    if (interrupted)
        for (int w = 0; w < jobs; ++w)
            kill(pids[w], SIGINT);
    for (int w = 0; w < jobs; ++w)
        waitpid(pids[w], NULL, 0);
    close(results[0]);
    if (progress && t.done > 0)
        fputc('\n', stderr);
    report_warnings(list, &t.warnings);
    say_summary(list, &t, total, skipped, jobs, progress);
    free(t.failures);
    free(reported);
    free(pids);
    if (interrupted)
        return 130;
    return t.failed || total - t.done ? 1 : 0;
}

int run_jobs(const struct job_list *list, const struct request *r, int many)
{
    size_t *chosen = calloc(list->count ? list->count : 1, sizeof *chosen), total = 0;
    char *skip = calloc(list->count ? list->count : 1, 1);
    if (!chosen || !skip)
        return free(chosen), free(skip), say("out of memory"), 1;
    for (size_t i = 0; i < list->count; ++i)
        if ((int)(i % (size_t)r->shard_count) == r->shard_index)
            chosen[total++] = i;
    int status = plan_outputs(list, chosen, total, r, skip);
    size_t skipped = 0, kept = 0;
    for (size_t k = 0; k < total; ++k) {
        if (skip[k] && verbose)
            say("skipped %s: it exists", list->jobs[chosen[k]].output);
        if (skip[k])
            ++skipped;
        else
            chosen[kept++] = chosen[k];
    }
    char why[1024];
    struct tallies warnings = {NULL, 0};
    for (size_t k = 0; status == 0 && !many && k < kept; ++k) {
        struct warnings w = {"", 0};
        if (!run_job(&list->jobs[chosen[k]], why, sizeof why, &w)) {
            say("%s", why);
            status = 1;
        }
        count_warnings(&warnings, chosen[k], &w);
    }
    report_warnings(list, &warnings);
    if (status == 0 && many && kept > 0)
        status = run_many(list, chosen, kept, skipped, r->jobs ? r->jobs : usable_cpus());
    else if (status == 0 && many && (verbose || isatty(STDERR_FILENO)))
        note("0 written, 0 failed, %zu skipped", skipped);
    free(chosen);
    free(skip);
    return status;
}
