// Paths, directory walks and removal, and the atomic file writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "clib/file.h"
#include "clib/mem.h"
#include "clib/util.h"

namespace {

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller looks at it.
    std::ofstream(path) << text;
}

// Names are copied because the entries belong to the iterator, and a set is used because directory
// order is not defined.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    Iterator *it = dir_list_open(dir.c_str());
    while (auto *e = static_cast<ListDirEntry *>(iterator_next(it)))
        names.insert(e->name);
    iterator_delete(it);
    return names;
}

// Each test gets its own new directory, so tests do not see each other's files and can run side by
// side.
class FileTest : public testing::Test {
protected:
    std::string tmp;
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char name[] = "/tmp/clib-files-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        tmp = name;
    }
    void TearDown() override
    {
        // Cleaning up through the shell keeps it independent of dir_remove, which is itself under
        // test here.
        [[maybe_unused]] int status = std::system(("rm -rf '" + tmp + "'").c_str());
    }
    std::string at(const std::string &name) const { return tmp + "/" + name; }
};

bool write_text(Stream *s, const char *, void *user)
{
    return stream_puts(s, static_cast<const char *>(user)) == 1;
}

// Writes something before it fails, so there is partial output that the atomic writer has to
// discard.
bool fail_after_writing(Stream *s, const char *, void *)
{
    stream_puts(s, "partial");
    return false;
}

}  // namespace

TEST(Paths, NamesAndDirectoryParts)
{
    EXPECT_STREQ(path_basename("dir/file"), "file");
    EXPECT_STREQ(path_basename("file"), "file");
    // A trailing separator leaves an empty name, unlike the POSIX basename, which would give
    // "dir".
    EXPECT_STREQ(path_basename("dir/"), "");
    EXPECT_EQ(path_first_separator("a/b/c"), 1);
    EXPECT_EQ(path_first_separator("abc"), -1);
    EXPECT_TRUE(path_is_absolute("/x"));
    EXPECT_FALSE(path_is_absolute("x/"));
    EXPECT_TRUE(path_is_separator('/'));

    // The directory part keeps its last separator, so a file name can be appended directly. The
    // second argument asks for spare bytes for that purpose.
    char *dir = path_dir_dup("a/b/c", 0);
    EXPECT_STREQ(dir, "a/b/");
    mem_free(dir);
    dir = path_dir_dup("name", 8);  // room for 8 more: the sanitizer checks the block
    EXPECT_STREQ(dir, "");
    // Nine bytes are written: eight letters and the terminator. They fit because the block holds
    // the empty directory part, its terminator and the 8 spare bytes.
    memcpy(dir, "ABCDEFGH", 9);
    mem_free(dir);
}

TEST_F(FileTest, TestsFollowLinksAndReportKinds)
{
    write_file(at("file"), "12345");
    ASSERT_EQ(symlink((tmp + "/file").c_str(), at("link").c_str()), 0);
    EXPECT_TRUE(path_exists(at("link").c_str()));
    EXPECT_TRUE(path_is_file(at("link").c_str()));
    EXPECT_TRUE(path_is_dir(tmp.c_str()));
    EXPECT_FALSE(path_is_dir(at("file").c_str()));
    EXPECT_EQ(file_size(at("file").c_str()), 5);
    // A directory has no file size to report; -1 keeps it apart from an empty file's 0.
    EXPECT_EQ(file_size(tmp.c_str()), -1);
    EXPECT_TRUE(path_is_missing(at("none").c_str()));
    EXPECT_TRUE(path_is_missing(at("file/below").c_str()));  // ENOTDIR
    EXPECT_FALSE(path_is_missing(at("file").c_str()));
    EXPECT_FALSE(path_exists(nullptr));

    EXPECT_TRUE(file_can_open(at("file").c_str(), "r"));
    // The "w" mode would normally truncate an existing file and create a new one. The question has
    // to be answered without either effect, which the next lines check.
    EXPECT_TRUE(file_can_open(at("file").c_str(), "w"));
    EXPECT_EQ(read_file(at("file")), "12345");  // asking did not truncate
    EXPECT_TRUE(file_can_open(at("new").c_str(), "w"));
    EXPECT_FALSE(path_exists(at("new").c_str()));  // nor create
    EXPECT_FALSE(file_can_open(at("new").c_str(), "r"));
    // The file could not be created because its parent directory does not exist.
    EXPECT_FALSE(file_can_open(at("none/new").c_str(), "w"));

    EXPECT_TRUE(file_rename(at("file").c_str(), at("moved").c_str()));
    EXPECT_TRUE(file_remove(at("moved").c_str()));
    EXPECT_FALSE(file_remove(at("moved").c_str()));
}

TEST_F(FileTest, MakesDirectoriesFromTheOutermost)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Relative paths need a known working directory. It belongs to the whole process, so it is put
    // back before the absolute path is tried.
    ASSERT_EQ(chdir(tmp.c_str()), 0);
    EXPECT_TRUE(mkdir_p("one/two/three/"));
    EXPECT_TRUE(path_is_dir("one/two/three"));
    EXPECT_TRUE(mkdir_p("one/two"));  // already there
    EXPECT_TRUE(dir_create("one"));
    write_file("plain", "x");
    // An existing path counts as success only if it is a directory; a plain file in the way is a
    // failure, here and for mkdir_p.
    EXPECT_FALSE(dir_create("plain"));
    EXPECT_FALSE(mkdir_p("plain/sub"));
    struct stat st;
    ASSERT_EQ(stat("one", &st), 0);
    // The mask can be read only by setting it, so the second call restores it at once.
    mode_t mask = umask(0);
    umask(mask);
    // With a mask of 022, for example, the mode must be 0755.
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);  // no set-id or sticky bits
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(mkdir_p((tmp + "/abs/olute").c_str()));
    EXPECT_TRUE(path_is_dir(at("abs/olute").c_str()));
}

TEST_F(FileTest, WalksCountEntriesWithoutDots)
{
    ASSERT_TRUE(dir_create(at("empty").c_str()));
    // Without a visitor the walk just counts. An empty directory gives 0 and one that cannot be
    // opened gives -1.
    EXPECT_EQ(dir_foreach(at("empty").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(dir_foreach(at("missing").c_str(), nullptr, nullptr), -1);
    write_file(at("a"), "");
    write_file(at("b"), "");
    EXPECT_EQ(dir_foreach(tmp.c_str(), nullptr, nullptr), 3);
    auto accept_files = [](const char *, const char *name, void *) { return name[0] != 'e'; };
    EXPECT_EQ(dir_foreach(tmp.c_str(), [](const char *, const char *, void *) { return true; }, nullptr), 3);
    EXPECT_EQ(dir_foreach(tmp.c_str(), accept_files, nullptr), -1);  // "empty" stops the walk
    std::set<std::string> seen;
    dir_foreach(tmp.c_str(), [](const char *dir, const char *name, void *user) {
        static_cast<std::set<std::string> *>(user)->insert(std::string(dir) + "|" + name);
        return true;
    }, &seen);
    // The visitor gets the directory exactly as it was passed in and the bare entry name, and has
    // to join them itself.
    EXPECT_EQ(seen, std::set<std::string>({tmp + "|a", tmp + "|b", tmp + "|empty"}));
}

TEST_F(FileTest, ListDirReportsEveryKind)
{
    write_file(at("file"), "x");
    ASSERT_TRUE(dir_create(at("dir").c_str()));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    // The target resolves to the directory beside it, yet the entry must be reported as a link:
    // the kind describes the entry, not what it points to.
    ASSERT_EQ(symlink("dir", at("link").c_str()), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::string sock_path = at("sock");
    // Strictly less, because strcpy also writes the terminator into sun_path.
    ASSERT_LT(sock_path.size(), sizeof(un.sun_path));
    strcpy(un.sun_path, sock_path.c_str());
    // Binding is what creates the socket's entry in the directory. It stays there after the
    // descriptor is closed.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&un), sizeof(un)), 0);

    Iterator *it = dir_list_open(tmp.c_str());
    ASSERT_NE(it, nullptr);
    EXPECT_STREQ(object_kind_name(it), "ListDir");
    std::map<std::string, int> kinds;
    while (auto *e = static_cast<ListDirEntry *>(iterator_next(it))) {
        EXPECT_EQ(std::string(e->dir), tmp);
        kinds[e->name] = e->kind;
    }
    iterator_delete(it);
    close(sock);
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"file", DIR_ENTRY_FILE},
                                                  {"dir", DIR_ENTRY_DIR},
                                                  {"fifo", DIR_ENTRY_FIFO},
                                                  {"link", DIR_ENTRY_LINK},
                                                  {"sock", DIR_ENTRY_SOCKET}}));
    // A directory that cannot be opened gives null, not an empty iterator, so the two cases can be
    // told apart.
    EXPECT_EQ(dir_list_open(at("missing").c_str()), nullptr);
}

TEST_F(FileTest, ListDirRemovesEntriesItReturned)
{
    ASSERT_TRUE(mkdir_p(at("top/sub/deeper").c_str()));
    write_file(at("top/sub/deeper/f"), "x");
    write_file(at("top/plain"), "x");
    Iterator *it = dir_list_open(at("top").c_str());
    EXPECT_EQ(iterator_remove(it), 0);  // nothing returned yet
    // "sub" is not empty, so removing it through the iterator has to be recursive. Entries vanish
    // while the directory is still being read, and the walk must still reach the rest.
    while (iterator_next(it))
        EXPECT_EQ(iterator_remove(it), 1);
    iterator_delete(it);
    EXPECT_TRUE(names_in(at("top")).empty());
}

TEST_F(FileTest, RecursiveRemovalUnlinksLinksWithoutEnteringThem)
{
    ASSERT_TRUE(mkdir_p(at("outside/inner").c_str()));
    write_file(at("outside/keep"), "precious");
    ASSERT_TRUE(mkdir_p(at("tree/a/b").c_str()));
    write_file(at("tree/a/b/file"), "x");
    // Three links lead out to "outside": one deep in the tree, one to a file, and one used as the
    // argument itself. Following any of them would delete data that the checks below expect to
    // find.
    ASSERT_EQ(symlink(at("outside").c_str(), at("tree/a/link").c_str()), 0);
    ASSERT_EQ(symlink(at("outside/keep").c_str(), at("tree/filelink").c_str()), 0);
    ASSERT_EQ(symlink(at("outside").c_str(), at("dirlink").c_str()), 0);

    EXPECT_FALSE(dir_remove(at("dirlink").c_str(), true));  // a link is not a directory
    EXPECT_FALSE(dir_remove(at("tree").c_str(), false));     // not empty
    EXPECT_TRUE(dir_remove(at("tree").c_str(), true));
    EXPECT_FALSE(path_exists(at("tree").c_str()));
    EXPECT_EQ(read_file(at("outside/keep")), "precious");
    EXPECT_TRUE(path_is_dir(at("outside/inner").c_str()));
    // The recursive flag does not turn this into a general remove: a plain file is refused.
    EXPECT_FALSE(dir_remove(at("outside/keep").c_str(), true));
}

TEST_F(FileTest, AtomicWriteReplacesOrKeepsTheTarget)
{
    // Neither "deep" nor "er" exists yet, so the writer has to create the parent directories too.
    std::string target = at("deep/er/config");
    ASSERT_TRUE(file_write_atomic(target.c_str(), write_text, (void *)"first", nullptr));
    EXPECT_EQ(read_file(target), "first");
    ASSERT_TRUE(file_write_atomic(target.c_str(), write_text, (void *)"second", nullptr));
    EXPECT_EQ(read_file(target), "second");
    // The callback's false abandons the write after "partial" went out. The target keeps "second",
    // and the listing below shows that the temporary is gone as well.
    EXPECT_FALSE(file_write_atomic(target.c_str(), fail_after_writing, nullptr, nullptr));
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(names_in(at("deep/er")), std::set<std::string>({"config"}));  // no temporary left
    EXPECT_FALSE(file_write_atomic("", write_text, (void *)"x", nullptr));
    EXPECT_FALSE(file_write_atomic(nullptr, write_text, (void *)"x", nullptr));

    // Another kind with an open operation is used as given.
    ASSERT_TRUE(file_write_atomic(target.c_str(), write_text, (void *)"third", &stream_stdio_ops));
    EXPECT_EQ(read_file(target), "third");
}

TEST_F(FileTest, AtomicWriteUnderAFileSizeLimitKeepsTheOldFile)
{
    std::string target = at("big");
    write_file(target, "old content");
    // The size limit cannot be raised again by an ordinary process once the hard value is lowered,
    // so it is set in a child and the test process stays unaffected.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ ends the process. When it is ignored, the write fails with
        // EFBIG instead, which is the error path wanted here.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // 100000 bytes against a limit of 4096, so the write is sure to run into it.
        std::string text(100000, 'n');
        bool ok = file_write_atomic(target.c_str(), write_text, (void *)text.c_str(), nullptr);
        // The status is inverted: 0 means that the writer reported the failure. _exit leaves
        // without running the parent's exit handlers or flushing its copied buffers.
        _exit(ok ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write was reported as done";
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(names_in(tmp), std::set<std::string>({"big"}));
}

TEST_F(FileTest, UniqueNamesGiveUpWhereNoNameCanBeFree)
{
    // Eight letters and the terminator.
    char letters[9];
    EXPECT_EQ(strlen(random_letters(letters, 8)), 8u);
    for (char c : std::string(letters))
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    EXPECT_EQ(random_letters(nullptr, 3), nullptr);

    std::string base = at("name-");
    std::string path = base + "XXXXXXXX";
    // The name is edited in place: the 8 letters start at the offset where the base ends, and the
    // text before them is left alone.
    EXPECT_TRUE(make_unique_name(&path[0], base.size(), 8));
    EXPECT_TRUE(path_is_missing(path.c_str()));
    // Every name below a link loop fails with ELOOP: none is ever missing.
    ASSERT_EQ(symlink(at("loop").c_str(), at("loop").c_str()), 0);
    std::string looped = at("loop/") + "XXXXXXXX";
    // A name counts as free only when it is missing. Here each attempt ends in another error, so
    // the function must stop trying and return false instead of looping forever.
    EXPECT_FALSE(make_unique_name(&looped[0], looped.size() - 8, 8));
}

TEST(Terminal, SizeNeedsATerminal)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(STDOUT_FILENO);
    // Text still buffered for the real stdout must go out now, or it could end up in the pipe.
    fflush(stdout);
    dup2(fds[1], STDOUT_FILENO);
    int rows = -1, columns = -1;
    // The result is kept and checked after stdout is restored, so that a failure message is not
    // lost in the pipe.
    bool sized = terminal_size(&rows, &columns);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(sized);
    // On failure the caller's values stay as they were, so defaults can be set before the call.
    EXPECT_EQ(rows, -1);
}
