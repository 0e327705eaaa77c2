// What a write promises in every corner: links, read-only files, owners, a
// write killed half-way, long paths, pipes without a reader, and allocation
// failures that must not pass for success.
#include "vantle.cpp"

#include "support.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <thread>
#include <fcntl.h>
#include <ftw.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

    // Every name under the directory, those in folders as "folder/name".
    std::vector<std::string> tree() const
    {
        std::vector<std::string> names;
        std::function<void(const std::string &)> walk = [&](const std::string &folder) {
            DIR *d = opendir((dir + folder).c_str());
            if (!d)
                return;
            while (dirent *e = readdir(d)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                names.push_back(folder.substr(std::min<size_t>(folder.size(), 1)) + (folder.empty() ? "" : "/") + name);
                if (e->d_type == DT_DIR)
                    walk(folder + "/" + name);
            }
            closedir(d);
        };
        walk("");
        std::sort(names.begin(), names.end());
        return names;
    }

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

// Sets a kernel switch under /proc/sys/fs for the life of the holder.
struct kernel_switch {
    std::string file;
    std::string saved;
    bool set = false;

    kernel_switch(const char *name, const char *value) : file(std::string("/proc/sys/fs/") + name)
    {
        const bytes old = read_file_bytes(file);
        saved.assign(old.begin(), old.end());
        FILE *f = std::fopen(file.c_str(), "w");
        set = f && std::fputs(value, f) >= 0;
        if (f)
            set = std::fclose(f) == 0 && set;
    }
    ~kernel_switch()
    {
        if (FILE *f = set ? std::fopen(file.c_str(), "w") : nullptr) {
            std::fputs(saved.c_str(), f);
            std::fclose(f);
        }
    }
};

// Runs f as uid and gid 65534 in a child.
int as_nobody(const std::function<int()> &f)
{
    return in_child([&] { return setgid(65534) != 0 || setuid(65534) != 0 ? 99 : f(); });
}

// With the kernel's protections on, root's write goes nowhere a plain
// open(O_WRONLY | O_CREAT) by root would be refused: not through a link that
// another user planted in a sticky, world-writable folder, nor into another
// user's file there. A link root owns there is followed as before.
TEST_F(Writes, TheKernelsProtectionsOfStickyFoldersHold)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: the links of another user cannot be made";
    const kernel_switch links("protected_symlinks", "1"), regular("protected_regular", "1");
    if (!links.set || !regular.set)
        GTEST_SKIP() << "cannot turn on fs.protected_symlinks and fs.protected_regular here";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string sticky = path("tmp"), secret = path("secret"), closed = path("closed");
    ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    write_file(secret, {'s'});
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const int planted = as_nobody([&] {
        bytes mine = {'m'};
        write_file(sticky + "/theirs.png", mine);
        return symlink(secret.c_str(), (sticky + "/to-secret.png").c_str()) != 0 ||
               symlink((closed + "/new.png").c_str(), (sticky + "/to-closed.png").c_str()) != 0 ||
               chmod((sticky + "/theirs.png").c_str(), 0666) != 0;
    });
    ASSERT_TRUE(WIFEXITED(planted) && WEXITSTATUS(planted) == 0);

    for (const char *name : {"to-secret.png", "to-closed.png", "theirs.png"}) {
        EXPECT_EQ(save(sticky + "/" + name), 0) << name;
        EXPECT_EQ(errno, EACCES) << name;
    }
    EXPECT_EQ(read_file_bytes(secret), bytes{'s'});
    EXPECT_NE(access((closed + "/new.png").c_str(), F_OK), 0);
    EXPECT_EQ(read_file_bytes(sticky + "/theirs.png"), bytes{'m'});

    ASSERT_EQ(symlink(secret.c_str(), (sticky + "/mine.png").c_str()), 0);
    ASSERT_EQ(save(sticky + "/mine.png"), 1) << s_err;
    EXPECT_EQ(decode(read_file_bytes(secret)).rgba, rgba);
}

// A name that a racer swaps between a link to a device and a second hard link
// of a precious file: every write either goes to the device or replaces the
// name whole, so the precious file is never written into.
TEST_F(Writes, ANameSwappedMeanwhileIsNeverWrittenInPlace)
{
    const std::string precious = path("precious"), target = path("out.png");
    write_file(precious, {'p'});
    std::atomic<bool> stop{false};
    std::thread racer([&] {
        for (int n = 0; !stop; ++n) {
            const std::string a = path("a" + std::to_string(n % 2)), b = path("b" + std::to_string(n % 2));
            if (symlink("/dev/null", a.c_str()) == 0)
                rename(a.c_str(), target.c_str());
            if (link(precious.c_str(), b.c_str()) == 0)
                rename(b.c_str(), target.c_str());
        }
    });
    int written = 0;
    for (int i = 0; i < 300; ++i)
        written += save(target);
    stop = true;
    racer.join();
    EXPECT_GT(written, 0);
    EXPECT_EQ(read_file_bytes(precious), bytes{'p'});
}

// Makes the kernel refuse, for the rest of the calling process, unnamed
// files (as some file systems do) and, when asked, every rename; and always
// an open that may create a file through a link planted at its name (one
// with O_CREAT but neither O_EXCL nor O_NOFOLLOW).
bool refuse_in_kernel(bool unnamed_files, bool renames)
{
#if defined(__x86_64__)
    const uint32_t tmpfile_answer = unnamed_files ? SECCOMP_RET_ERRNO | EOPNOTSUPP : SECCOMP_RET_ALLOW;
    const uint32_t rename_answer = renames ? SECCOMP_RET_ERRNO | EXDEV : SECCOMP_RET_ALLOW;
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 2, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, rename_answer),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])), // the flags' low word
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, tmpfile_answer),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_EXCL | O_NOFOLLOW, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ELOOP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter = {static_cast<unsigned short>(std::size(program)), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#else
    static_cast<void>(unnamed_files), static_cast<void>(renames);
    return false;
#endif
}

// Where the file system has no unnamed files, the write goes through a named
// temporary file beside the target, and holds to the same promises: links
// followed to the file they name, a failure half-way or a failed rename
// leaving the old file and no temporary file behind (beside the target, in
// its folder). The temporary is created where no link planted at its name
// could lead it: the kernel refuses any other create here.
TEST_F(Writes, WithoutUnnamedFilesANamedTemporaryKeepsEveryPromise)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the refusal of unnamed files is made for x86-64 only";
#endif
    mkdir(path("sub").c_str(), 0755);
    write_file(path("sub/real.png"), {'o', 'l', 'd'});
    ASSERT_EQ(symlink("sub/real.png", path("link.png").c_str()), 0);
    const int replaced = in_child([&] {
        if (!refuse_in_kernel(true, false))
            return 2;
        const int tmpfile = openat(AT_FDCWD, dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
        if (tmpfile >= 0 || errno != EOPNOTSUPP)
            return 3;
        if (!fails_under_a_file_limit(path("link.png")) || read_file_bytes(path("sub/real.png")) != bytes{'o', 'l', 'd'})
            return 4;
        return save(path("link.png")) == 1 && save(path("new.png")) == 1 ? 0 : 5;
    });
    ASSERT_TRUE(WIFEXITED(replaced));
    ASSERT_EQ(WEXITSTATUS(replaced), 0);
    EXPECT_TRUE(is_link(path("link.png")));
    EXPECT_EQ(decode(read_file_bytes(path("sub/real.png"))).rgba, rgba);
    EXPECT_EQ(decode(read_file_bytes(path("new.png"))).rgba, rgba);
    const std::vector<std::string> written = {"link.png", "new.png", "sub", "sub/real.png"};
    EXPECT_EQ(tree(), written);

    // A rename that fails, with unnamed files and without: the old file
    // stays and no temporary file does.
    for (const bool unnamed : {true, false}) {
        const int failed = in_child([&] {
            if (!refuse_in_kernel(!unnamed, true))
                return 2;
            return save(path("link.png")) == 0 && errno == EXDEV ? 0 : 1;
        });
        ASSERT_TRUE(WIFEXITED(failed));
        EXPECT_EQ(WEXITSTATUS(failed), 0) << (unnamed ? "unnamed" : "named");
    }
    EXPECT_EQ(tree(), written); // the temporary beside sub/real.png included
    EXPECT_EQ(decode(read_file_bytes(path("sub/real.png"))).rgba, rgba);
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

// A path of one component after the root, and a link there, resolve and
// write as any other.
TEST_F(Writes, OutputsDirectlyUnderTheRootWriteAsAnyOther)
{
    if (access("/", W_OK) != 0)
        GTEST_SKIP() << "the root directory is not writable here";
    const std::string name = "/vantle-test-" + std::to_string(getpid()), file = name + ".png", link = name + "-link.png";
    ASSERT_EQ(save(file), 1) << s_err;
    ASSERT_EQ(save(file), 1) << s_err; // and replaced
    const bytes written = read_file_bytes(file);
    std::remove(file.c_str());
    EXPECT_EQ(decode(written).rgba, rgba);
    ASSERT_EQ(symlink(path("behind.png").c_str(), link.c_str()), 0);
    const int ok = save(link);
    const bool still_link = is_link(link);
    std::remove(link.c_str());
    ASSERT_EQ(ok, 1) << s_err;
    EXPECT_TRUE(still_link);
    EXPECT_EQ(decode(read_file_bytes(path("behind.png"))).rgba, rgba);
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
        GTEST_SKIP() << "address-space limits cannot be combined with the sanitizers, which reserve more";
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

// The same failure at a later glyph of a text: the glyphs before it were
// drawn, and are taken back, so the failed call changes nothing.
TEST_F(Writes, ADrawThatFailsAtALaterGlyphLeavesTheImageAsItWas)
{
    if (sanitized)
        GTEST_SKIP() << "address-space limits cannot be combined with the sanitizers, which reserve more";
    ASSERT_EQ(vantle_init(), 1);
    // At 40,000 pixels the full stop needs some 25 MB and the 'W' some 680 MB;
    // the canvas is wide enough for both, its rows cut through their middles.
    vantle_text text;
    text.style.pixel_height = 40000;
    ASSERT_TRUE(decode_text(".W", TEXT_UTF8, 40000, &text) && ensure_laid_out(text));
    const int y = 2 - text.layout.ascent;
    const int status = in_child([&] {
        vantle_image *image = vantle_image_new(40000, 4, 10, 200, 30);
        if (!image)
            return 3;
        const bytes before(image->canvas.pixels.get(), image->canvas.pixels.get() + 40000 * 4 * 4);
        const rlimit limit{512u << 20, 512u << 20};
        setrlimit(RLIMIT_AS, &limit);
        if (vantle_image_draw_text(image, ".W", 0, y, 40000, 1.0f, 0, 0, 0, VANTLE_TOP_LEFT) != 0)
            return 1;
        if (std::strncmp(vantle_last_error(), "failed to allocate glyph bitmap (", 33) != 0)
            return 2;
        return bytes(image->canvas.pixels.get(), image->canvas.pixels.get() + before.size()) == before ? 0 : 4;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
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
