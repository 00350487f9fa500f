// Status-board client: values, modes, locks between processes, key checks.
#include <sysinfo.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The root is fixed by the first call in the process, so set it before main.
struct Board {
    Board()
    {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/sysinfo-test-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        top = tmpl;
        // Only named here, not created: the first write through the library has to make the root
        // folder itself.
        root = top + "/board";
        setenv("SYSINFO_PROFILE", root.c_str(), 1);
    }
    ~Board()
    {
        std::string cmd = "rm -rf '" + top + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", top.c_str());
    }
    std::string top, root;
} board;

std::string path(const std::string& key)
{
    return board.root + "/" + key;
}

std::string readFile(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat looks at a link itself, not its target. A missing path gives 0, which no test expects, so
// it fails the comparison instead of passing unnoticed.
mode_t modeOf(const std::string& p)
{
    struct stat st;
    if (lstat(p.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// A link counts as existing even when its target is gone, because lstat doesn't follow it.
bool exists(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The result is freed even when it is the default, so the C call has to return a heap block rather
// than def itself. Null becomes "<null>", which keeps "no value" apart from an empty one.
std::string getString(const char* key, const char* def)
{
    char* v = sysinfo_get_string(key, def);
    std::string s = v ? v : "<null>";
    free(v);
    return s;
}

TEST(Sysinfo, WriteCreatesFoldersAndModesWhateverTheUmask)
{
    // Under this mask a plain mkdir with 0777 gives 0700 and a file made with 0666 gets 0600, so
    // the modes below show that the umask had no effect.
    mode_t old = umask(077);
    ASSERT_EQ(sysinfo_set_string("w/a/b/c", "x"), 1);
    umask(old);
    EXPECT_EQ(readFile(path("w/a/b/c")), "x");
    EXPECT_EQ(modeOf(board.root), 0777u);
    EXPECT_EQ(modeOf(path("w/a")), 0777u);
    EXPECT_EQ(modeOf(path("w/a/b")), 0777u);
    EXPECT_EQ(modeOf(path("w/a/b/c")), 0666u);

    // The second value is shorter on purpose: overwriting without truncation would leave "upror:
    // timeout".
    ASSERT_EQ(sysinfo_set_string("w/state", "error: timeout"), 1);
    ASSERT_EQ(sysinfo_set_string("w/state", "up"), 1);
    EXPECT_EQ(readFile(path("w/state")), "up");
    EXPECT_EQ(getString("w/state", nullptr), "up");
    EXPECT_EQ(sysinfo::get_string("w/state", "d"), "up");
}

TEST(Sysinfo, IntegersFormatsAndDefaults)
{
    ASSERT_EQ(sysinfo_set_integer("f/n", -5), 1);
    EXPECT_EQ(readFile(path("f/n")), "-5");
    long n = 0;
    EXPECT_EQ(sysinfo_get_format("f/n", "%ld", &n), 1);
    EXPECT_EQ(n, -5);

    ASSERT_EQ(sysinfo_set_format("f/fmt", "%d-%s", 3, "x"), 1);
    EXPECT_EQ(readFile(path("f/fmt")), "3-x");

    ASSERT_EQ(sysinfo_set_string("f/empty", ""), 1);
    // The result follows scanf: an empty value ends before the first conversion and gives EOF,
    // while a missing key gives 0.
    EXPECT_EQ(sysinfo_get_format("f/empty", "%ld", &n), EOF);
    EXPECT_EQ(sysinfo_get_format("f/missing", "%ld", &n), 0);
    // An empty value is still a value, so the default isn't used.
    EXPECT_EQ(getString("f/empty", "d"), "");
    EXPECT_EQ(sysinfo::get_string("f/empty", "d"), "");

    EXPECT_EQ(getString("f/missing", nullptr), "<null>");
    EXPECT_EQ(getString("f/missing", "dflt"), "dflt");
    EXPECT_EQ(sysinfo::get_string("f/missing", "dflt"), "dflt");

    // The root stays what the first call found.
    std::string other = board.top + "/other";
    // The write below must still land under the old root, and the new folder must never appear.
    setenv("SYSINFO_PROFILE", other.c_str(), 1);
    EXPECT_EQ(sysinfo_set_string("f/later", "1"), 1);
    setenv("SYSINFO_PROFILE", board.root.c_str(), 1);
    EXPECT_TRUE(exists(path("f/later")));
    EXPECT_FALSE(exists(other));
}

TEST(Sysinfo, RefusesBadKeys)
{
    // Covers empty, absolute, doubled-slash, "." and ".." components, and a trailing slash.
    const char* bad[] = { "", "/abs", "a//b", "./a", "a/./b", "a/../b", "..", "../escape", "a/", "a/..", "." };
    for (const char* key : bad) {
        EXPECT_EQ(sysinfo_set_string(key, "x"), 0) << key;
        EXPECT_EQ(sysinfo_open_write(key), nullptr) << key;
        EXPECT_EQ(sysinfo_open_read(key), nullptr) << key;
        EXPECT_EQ(getString(key, "d"), "d") << key;
        // The empty key is left out here because removing it deletes the whole board, as
        // RemoveAndList shows.
        if (*key) {
            EXPECT_EQ(sysinfo_remove(key), 0) << key;
            EXPECT_EQ(sysinfo_list(key), 0) << key;
        }
    }
    EXPECT_EQ(sysinfo_set_string(nullptr, "x"), 0);
    EXPECT_EQ(sysinfo_remove(nullptr), 0);
    // "../escape" would resolve to this path, right beside the root.
    EXPECT_FALSE(exists(board.top + "/escape"));
    EXPECT_FALSE(exists("/abs"));
}

TEST(Sysinfo, TooLongKeyIsRefusedNotCut)
{
    // root + '/' + key may take 254 characters.
    size_t room = 254 - board.root.size() - 1;
    // "long/" takes 5 characters of the room. With a 30-character root, room is 223, so 218 k's
    // bring the full path to exactly 254.
    std::string fits = "long/" + std::string(room - 5, 'k');
    EXPECT_EQ(sysinfo_set_string(fits.c_str(), "ok"), 1);
    EXPECT_EQ(readFile(path(fits)), "ok");

    std::string over = fits + "X";
    EXPECT_EQ(sysinfo_set_string(over.c_str(), "cut"), 0);
    EXPECT_EQ(readFile(path(fits)), "ok"); // the cut name was not written
    // This key is 5 characters over. Cut to 254 it would name the existing file exactly, so a
    // truncating remove would delete it.
    EXPECT_EQ(sysinfo_remove((std::string("long/") + std::string(room, 'k')).c_str()), 0);
    EXPECT_TRUE(exists(path(fits)));
}

TEST(Sysinfo, NeverFollowsSymbolicLinksInsideTheBoard)
{
    // Outside the root but still under top, so the Board destructor clears it too.
    std::string outside = board.top + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    std::ofstream(outside + "/victim") << "safe";
    ASSERT_EQ(sysinfo_set_string("sl/real", "1"), 1);
    // Two cases: a link as a folder in the middle of a key, and a link as the value itself.
    ASSERT_EQ(symlink(outside.c_str(), path("sl/dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/victim").c_str(), path("sl/leaf").c_str()), 0);

    EXPECT_EQ(sysinfo_set_string("sl/dir/victim", "evil"), 0);
    EXPECT_EQ(sysinfo_set_string("sl/dir/new", "evil"), 0);
    EXPECT_EQ(sysinfo_set_string("sl/leaf", "evil"), 0);
    EXPECT_EQ(getString("sl/leaf", "d"), "d");
    EXPECT_EQ(getString("sl/dir/victim", "d"), "d");
    EXPECT_EQ(sysinfo_list("sl/dir"), 0);
    EXPECT_EQ(sysinfo_remove("sl/dir/victim"), 0);
    EXPECT_EQ(readFile(outside + "/victim"), "safe");
    EXPECT_FALSE(exists(outside + "/new"));

    // Removing a folder that holds links removes the links, not their targets.
    EXPECT_EQ(sysinfo_remove("sl"), 1);
    EXPECT_FALSE(exists(path("sl")));
    EXPECT_EQ(readFile(outside + "/victim"), "safe");
}

TEST(Sysinfo, FoldersAndFifosAreNotValues)
{
    ASSERT_EQ(sysinfo_set_string("nr/folder/v", "1"), 1);
    // Opening a FIFO for reading normally blocks until a writer appears, so a wrong open would
    // hang the test, not just fail it.
    ASSERT_EQ(mkfifo(path("nr/fifo").c_str(), 0666), 0);
    EXPECT_EQ(getString("nr/folder", "d"), "d");
    EXPECT_EQ(sysinfo::get_string("nr/folder", "d"), "d");
    EXPECT_EQ(sysinfo_set_string("nr/folder", "x"), 0);
    // Must neither block nor read a FIFO.
    EXPECT_EQ(getString("nr/fifo", "d"), "d");
    EXPECT_EQ(sysinfo_set_string("nr/fifo", "x"), 0);
}

TEST(Sysinfo, RemoveAndList)
{
    ASSERT_EQ(sysinfo_set_string("ls/x/v", "1"), 1);
    ASSERT_EQ(sysinfo_set_string("ls/y/w/deep", "1"), 1);
    ASSERT_EQ(sysinfo_set_string("ls/z", "1"), 1);

    // sysinfo_list prints its names, so they have to be captured from standard output.
    testing::internal::CaptureStdout();
    int rc = sysinfo_list("ls");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1);
    std::set<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    // Only direct subfolders are listed: z is a value and w lies one level deeper. A set is
    // compared, so the order doesn't matter.
    EXPECT_EQ(lines, (std::set<std::string> { "x", "y" }));
    EXPECT_EQ(sysinfo_list("ls/missing"), 0);

    EXPECT_EQ(sysinfo_remove("ls/z"), 1);
    EXPECT_FALSE(exists(path("ls/z")));
    EXPECT_EQ(sysinfo_remove("ls/y"), 1);
    EXPECT_FALSE(exists(path("ls/y")));
    EXPECT_TRUE(exists(path("ls/x/v")));
    EXPECT_EQ(sysinfo_remove("ls/y"), 0);

    // The empty key names the whole board.
    EXPECT_EQ(sysinfo_remove(""), 1);
    // Each test writes the keys it needs under its own prefix, so emptying the board doesn't
    // disturb the others. The next write makes the root again.
    EXPECT_FALSE(exists(board.root));
    EXPECT_EQ(sysinfo_set_string("ls/again", "1"), 1);
    EXPECT_EQ(readFile(path("ls/again")), "1");
}

// Child-side helper: the exit status carries the verdict back.
template <typename F>
pid_t forkChild(F body)
{
    pid_t pid = fork();
    // _exit skips static destructors, so a child doesn't run ~Board and delete the board under its
    // parent.
    if (pid == 0)
        _exit(body());
    return pid;
}

// A child killed by a signal gives 100 plus the raw status, such as 109 for SIGKILL, so it can't
// pass for success.
int waitChild(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + status;
}

TEST(SysinfoProcesses, ReaderWaitsForWritersLock)
{
    ASSERT_EQ(sysinfo_set_string("lock/key", "old"), 1);
    FILE* w = sysinfo_open_write("lock/key");
    ASSERT_NE(w, nullptr);
    fputs("new", w);
    // Flushing before the fork also keeps the child from inheriting "new" in its copy of the stdio
    // buffer.
    fflush(w);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t reader = forkChild([&] {
        close(fds[0]);
        std::string v = sysinfo::get_string("lock/key", "none");
        ssize_t n = write(fds[1], v.data(), v.size());
        return n == (ssize_t)v.size() ? 0 : 1;
    });
    // The parent's write end must be closed, or the read loop below would never see end of file.
    close(fds[1]);
    // While the writer holds the lock the reader gets nothing.
    pollfd p { fds[0], POLLIN, 0 };
    // Zero means 300 ms passed with neither data nor a hang-up, so a reader that exits early fails
    // here as well.
    EXPECT_EQ(poll(&p, 1, 300), 0);
    // Finishes the value only now: a reader that got in earlier could not return "newer".
    fputs("er", w);
    EXPECT_EQ(sysinfo_close(w), 0);

    char buf[64] = {};
    std::string got;
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        got.append(buf, n);
    close(fds[0]);
    EXPECT_EQ(waitChild(reader), 0);
    EXPECT_EQ(got, "newer");
}

TEST(SysinfoProcesses, ReaderNeverSeesHalfAValue)
{
    const size_t size = 256 * 1024;
    const std::string a(size, 'A'), b(size, 'B');
    // Stored before the fork, so the reader always finds a value and never falls back to the empty
    // default.
    ASSERT_EQ(sysinfo_set_string("torn/key", a.c_str()), 1);

    pid_t writer = forkChild([&] {
        // Starts with b, so the first write already changes the stored a, and each later one flips
        // it again.
        for (int i = 0; i < 300; i++)
            if (!sysinfo_set_string("torn/key", (i % 2 ? a : b).c_str()))
                return 1;
        return 0;
    });
    pid_t reader = forkChild([&] {
        for (int i = 0; i < 300; i++) {
            std::string v = sysinfo::get_string("torn/key", "");
            // The size check catches a truncated value, the search a mix of A and B. The size
            // comes first, so v[0] is read only from a full value.
            if (v.size() != size || v.find_first_not_of(v[0]) != std::string::npos)
                return 2;
        }
        return 0;
    });
    EXPECT_EQ(waitChild(writer), 0);
    EXPECT_EQ(waitChild(reader), 0) << "a reader saw a partial value";
}

} // namespace
