// What a write promises in every corner: links, read-only files, owners, a
// write killed half-way, long paths, pipes without a reader, and allocation
// failures that must not pass for success.
#include "../src/vantle.cpp"

#include "support.h"

#include <csignal>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

class Writes : public ScratchDir {
protected:
    const bytes rgba = pattern(3, 2);

    void TearDown() override
    {
        // Some tests leave directories; remove the whole tree.
        nftw(dir.c_str(), [](const char *p, const struct stat *, int, FTW *) { return std::remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }

    int save(const std::string &target) { return save_image(target.c_str(), 3, 2, rgba.data(), IMAGE_FORMAT_PNG); }

    static bool is_link(const std::string &p)
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
};

// Runs f in a child process and answers how it ended (its wait status).
int in_child(const std::function<int()> &f)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(f());
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// A noisy canvas, whose PNG is large enough to be cut by a small file limit.
bytes noisy_canvas(int w, int h)
{
    bytes px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    return px;
}

// Whether a large write to `target`, made in a child under a 4 KB file-size
// limit (SIGXFSZ ignored), fails as it should.
bool fails_under_a_file_limit(const std::string &target)
{
    const bytes big = noisy_canvas(256, 256);
    const int status = in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        return save_image(target.c_str(), 256, 256, big.data(), IMAGE_FORMAT_PNG) == 0 ? 0 : 1;
    });
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Writes, ALinkStaysALinkAndItsTargetIsReplacedWhole)
{
    mkdir(path("sub").c_str(), 0755);
    write_file(path("sub/real.png"), {'o', 'l', 'd'});
    ASSERT_EQ(symlink("sub/real.png", path("link.png").c_str()), 0);
    ASSERT_EQ(symlink("link.png", path("chain.png").c_str()), 0);

    // A write that fails half-way leaves the target as it was.
    ASSERT_TRUE(fails_under_a_file_limit(path("chain.png")));
    EXPECT_EQ(read_file_bytes(path("sub/real.png")), (bytes{'o', 'l', 'd'}));

    ASSERT_EQ(save(path("chain.png")), 1) << s_err;
    EXPECT_TRUE(is_link(path("chain.png")));
    EXPECT_TRUE(is_link(path("link.png")));
    EXPECT_EQ(decode(read_file_bytes(path("sub/real.png"))).rgba, rgba);
    EXPECT_EQ(entries(), (std::vector<std::string>{"chain.png", "link.png", "sub"}));
}

TEST_F(Writes, ADanglingLinkCreatesItsTargetAsAPlainCreateWould)
{
    mkdir(path("sub").c_str(), 0755);
    ASSERT_EQ(symlink("sub/new.png", path("link.png").c_str()), 0);
    const mode_t saved = umask(027);
    const int ok = save(path("link.png"));
    umask(saved);
    ASSERT_EQ(ok, 1) << s_err;
    EXPECT_TRUE(is_link(path("link.png")));
    struct stat st;
    ASSERT_EQ(lstat(path("sub/new.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(decode(read_file_bytes(path("sub/new.png"))).rgba, rgba);

    // A write through a dangling link that fails leaves no partial file.
    ASSERT_EQ(symlink("sub/partial.png", path("dangling.png").c_str()), 0);
    ASSERT_TRUE(fails_under_a_file_limit(path("dangling.png")));
    EXPECT_NE(access(path("sub/partial.png").c_str(), F_OK), 0);

    ASSERT_EQ(symlink("loop-b", path("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", path("loop-b").c_str()), 0);
    EXPECT_EQ(save(path("loop-a")), 0);
    EXPECT_EQ(std::string(s_err), "failed to write image to " + path("loop-a"));
}

// As someone who may not write the file, a read-only file in a writable
// directory is refused; root may write it and replaces it.
TEST_F(Writes, AReadOnlyFileIsRefusedToThoseWhoMayNotWriteIt)
{
    const std::string target = path("ro.png");
    write_file(target, {'o', 'l', 'd'});
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    const bool root = geteuid() == 0;
    if (root) {
        // The refusal, as an ordinary user who owns the directory.
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    }
    const int status = in_child([&] {
        if (root && (setgid(65534) != 0 || setuid(65534) != 0))
            return 2;
        return save(target) == 0 && std::string(s_err) == "failed to write image to " + target ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file_bytes(target), (bytes{'o', 'l', 'd'}));
    if (!root)
        GTEST_SKIP() << "not root: the replacement by a caller who may write any file was not tried";
    ASSERT_EQ(save(target), 1) << s_err;
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(decode(read_file_bytes(target)).rgba, rgba);
}

TEST_F(Writes, AReplacedFileKeepsItsOwnerAndGroupWhereTheCallerMaySetThem)
{
    const std::string target = path("owned.png");
    write_file(target, {1});
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: the caller may not give a file another owner";
    ASSERT_EQ(chown(target.c_str(), 12345, 23456), 0);
    ASSERT_EQ(chmod(target.c_str(), 02755), 0); // set-group-ID survives the change of owner
    ASSERT_EQ(save(target), 1) << s_err;
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    EXPECT_EQ(st.st_mode & 07777, 02755u);
}

TEST_F(Writes, AWriteKilledHalfWayLeavesNothingBehind)
{
    write_file(path("keep.png"), {'o', 'l', 'd'});
    const bytes big = noisy_canvas(256, 256);
    for (const char *name : {"keep.png", "new.png"}) {
        const int status = in_child([&] {
            const rlimit limit{4096, 4096}; // SIGXFSZ, not ignored: the write dies part of the way
            setrlimit(RLIMIT_FSIZE, &limit);
            save_image(path(name).c_str(), 256, 256, big.data(), IMAGE_FORMAT_PNG);
            return 0;
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << name;
        EXPECT_EQ(entries(), std::vector<std::string>{"keep.png"}) << name;
    }
    EXPECT_EQ(read_file_bytes(path("keep.png")), (bytes{'o', 'l', 'd'}));
}

TEST_F(Writes, PathsAsLongAsAPlainCreateTakesWork)
{
    // Nested directories, then a short name: the path is one byte short of
    // PATH_MAX, so no longer name beside it would do.
    std::string deep = dir;
    while (deep.size() < PATH_MAX - 1 - 6) {
        const size_t room = PATH_MAX - 1 - 6 - deep.size() - 1;
        deep += "/" + std::string(std::min<size_t>(200, std::max<size_t>(room, 1)), 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    const std::string target = deep + "/x.png";
    ASSERT_EQ(target.size(), static_cast<size_t>(PATH_MAX - 1));
    ASSERT_EQ(save(target), 1) << s_err;
    ASSERT_EQ(save(target), 1) << s_err; // and replaced
    EXPECT_EQ(decode(read_file_bytes(target)).rgba, rgba);
}

TEST_F(Writes, APipeWithoutAReaderFailsTheWriteAndLeavesTheSignalAlone)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const std::string target = "/proc/self/fd/" + std::to_string(ends[1]);
    const bytes big = noisy_canvas(64, 64);

    sigset_t before, after, pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    const int status = in_child([&] { // SIGPIPE at its default would end the process
        return save_image(target.c_str(), 64, 64, big.data(), IMAGE_FORMAT_BMP) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // In this process: the write fails, nothing is left pending, the mask is as it was.
    std::signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(save_image(target.c_str(), 64, 64, big.data(), IMAGE_FORMAT_BMP), 0);
    EXPECT_EQ(std::string(s_err), "failed to write image to " + target);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

    // A SIGPIPE the caller already had pending stays pending.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    raise(SIGPIPE);
    EXPECT_EQ(save_image(target.c_str(), 64, 64, big.data(), IMAGE_FORMAT_BMP), 0);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 1);
    const struct timespec no_wait = {0, 0};
    sigtimedwait(&pipe_only, nullptr, &no_wait);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(ends[1]);
}

// Address-space limits do not combine with the sanitizers' shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

TEST_F(Writes, AGlyphThatCannotBeAllocatedFailsTheCallAndWritesNothing)
{
    if (sanitized)
        GTEST_SKIP() << "address-space limits cannot be combined with AddressSanitizer";
    ASSERT_EQ(vantle_init(), 1);
    write_file(path("in.png"), png_of(3, 2, rgba));
    // 'W' at 40,000 pixels needs a bitmap of some 680 MB; placed to cover the canvas.
    const int status = in_child([&] {
        const rlimit limit{512u << 20, 512u << 20};
        setrlimit(RLIMIT_AS, &limit);
        if (vantle_add(path("in.png").c_str(), path("out.png").c_str(), "W", -1000, -20000, 40000, 1.0f, 0, 0, 0) != 0)
            return 1;
        return std::strncmp(vantle_last_error(), "failed to allocate glyph bitmap (", 33) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(entries(), std::vector<std::string>{"in.png"});
}

TEST_F(Writes, DecoderReasonsCarryNoRawBytesOfTheFile)
{
    // A PNG whose second chunk is a critical one of unknown type, "\x1b[2J".
    bytes png = png_of(1, 1, bytes{1, 2, 3, 4});
    const bytes chunk = {0, 0, 0, 0, 0x1b, '[', '2', 'J', 0, 0, 0, 0};
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    write_file(path("odd.png"), png);
    rgba_image img;
    image_format format;
    ASSERT_EQ(load_image(path("odd.png").c_str(), &img, &format), 0);
    EXPECT_EQ(std::string(s_err), "cannot decode image " + path("odd.png") + " (\\x1b[2J PNG chunk not known)");
}

} // namespace
