/*
 * Checks how files under a root are read, measured, scanned and classified when the tree holds
 * links, a FIFO and a socket. HostileTree builds such a tree anew for each test, along with a
 * second folder outside the root. The rule behind the expectations is that a symlink below the
 * root is content, its target text, and is not followed, while the root itself may be reached
 * through a link.
 */
#include "base/tree_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_repo.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A tree with a secret, an inner folder, every kind of link and the special
// files a read must never open.
struct HostileTree {
  // Must stay declared before root, which is initialised from dir.path().
  TempDir dir, outside;
  std::string root;
  HostileTree() : root(dir.path()) {
    dir.write("a.py", "print(1)\n");
    dir.write(".netrc", "password hunter2\n");
    dir.write("inner/b.py", "b = 2\n");
    outside.write("far.py", "far away\n");
    fs::create_symlink(".netrc", root + "/notes.py");
    fs::create_symlink("inner", root + "/dir_link");
    fs::create_symlink(outside.path() + "/far.py", root + "/out.py");
    fs::create_symlink(outside.path(), root + "/out_dir");
    fs::create_symlink("nowhere.py", root + "/dangling.py");
    fs::create_symlink("loop.py", root + "/loop.py");
    EXPECT_EQ(::mkfifo((root + "/pipe.py").c_str(), 0600), 0);
    // Binding creates the socket's name in the folder, and that name stays after the descriptor is
    // closed, so the tests find it without a listener.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = root + "/sock";
    // The strict < leaves at least one byte of the zeroed sun_path after the copy, which ends the
    // path.
    if (sock.size() < sizeof addr.sun_path) {
      sock.copy(addr.sun_path, sock.size());
      EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ::close(s);
  }
};

std::string status_name(TreeFileStatus s) {
  switch (s) {
    case TreeFileStatus::Ok: return "ok";
    case TreeFileStatus::Missing: return "missing";
    case TreeFileStatus::NotRegular: return "not regular";
    case TreeFileStatus::Outside: return "outside";
    case TreeFileStatus::TooLarge: return "too large";
    case TreeFileStatus::Failed: return "failed";
  }
  // Reached only for a value that matches none of the enumerators above.
  return "?";
}

TEST(TreeFile, ReadsAsGitSeesTheTree) {
  HostileTree t;
  struct Case {
    std::string path;  // relative, or full when it starts with "/"
    std::string status;
    bool symlink;
    std::string bytes;
  };
  // A folder counts as missing, not as "not regular", since it has no content of its own. Paths
  // through dir_link would give the bytes of inner/b.py if links were followed. Climbing is judged
  // along the whole path: inner/../../x.py returns to the root and then leaves it.
  const std::vector<Case> cases = {
      {"a.py", "ok", false, "print(1)\n"},
      {t.root + "/a.py", "ok", false, "print(1)\n"},
      {"./inner//b.py", "ok", false, "b = 2\n"},
      // A link is its target text, wherever it points.
      {"notes.py", "ok", true, ".netrc"},
      {"dir_link", "ok", true, "inner"},
      {"out.py", "ok", true, t.outside.path() + "/far.py"},
      {"dangling.py", "ok", true, "nowhere.py"},
      {"loop.py", "ok", true, "loop.py"},
      // Nothing behind a link to a directory is reached.
      {"dir_link/b.py", "missing", false, ""},
      {"out_dir/far.py", "missing", false, ""},
      {"loop.py/x", "missing", false, ""},
      {"a.py/x", "missing", false, ""},
      {"inner", "missing", false, ""},
      {"absent.py", "missing", false, ""},
      // Never opened: a FIFO would block, a socket cannot be read.
      {"pipe.py", "not regular", false, ""},
      {"sock", "not regular", false, ""},
      // Not under the root.
      {"../x.py", "outside", false, ""},
      {"inner/../../x.py", "outside", false, ""},
      {t.outside.path() + "/far.py", "outside", false, ""},
  };
  for (const auto& c : cases) {
    TreeFileText r = read_tree_file(t.root, c.path);
    EXPECT_EQ(status_name(r.status), c.status) << c.path;
    EXPECT_EQ(r.symlink, c.symlink) << c.path;
    EXPECT_EQ(r.bytes, c.bytes) << c.path;
    // stat must agree with read on each status, so a change to one path walk has to be made in the
    // other too.
    TreeFileInfo info = stat_tree_file(t.root, c.path);
    EXPECT_EQ(status_name(info.status), c.status) << c.path;
    if (info.status == TreeFileStatus::Ok) {
      // For a link the size is the length of its target text, 6 for .netrc, not the size of the
      // file it points to.
      EXPECT_EQ(info.size, c.bytes.size()) << c.path;
    }
  }
}

TEST(TreeFile, TheRootMaySpellItsPathAnotherWay) {
  HostileTree t;
  // The alias lives outside the tree and points at its root, so one folder has two spellings.
  fs::create_symlink(t.root, t.outside.path() + "/alias");
  const std::string alias = t.outside.path() + "/alias";
  // The root is trusted as given; paths may be spelled under either form.
  EXPECT_EQ(read_tree_file(alias, t.root + "/a.py").bytes, "print(1)\n");
  EXPECT_EQ(read_tree_file(alias, alias + "/a.py").bytes, "print(1)\n");
  EXPECT_EQ(read_tree_file(alias, "notes.py").bytes, ".netrc");
  // Without a root every component of a full path is taken as it stands.
  EXPECT_EQ(read_tree_file("/", alias + "/a.py").status, TreeFileStatus::Missing);
  // With "/" as root no link on the way is excused: the alias component stops the read above,
  // while this one works because t.root has no link among its components.
  EXPECT_EQ(read_tree_file("/", t.root + "/notes.py").bytes, ".netrc");
}

TEST(TreeFile, CapsHeadsAndChunks) {
  HostileTree t;
  t.dir.write("big.txt", std::string(200000, 'x'));
  // The cap is inclusive: 200000 bytes pass a cap of 200000, and one less refuses the file with no
  // partial bytes. Link text is held to it as well, so the 6 bytes of .netrc exceed 5.
  EXPECT_EQ(read_tree_file(t.root, "big.txt", 200000).bytes.size(), 200000u);
  auto over = read_tree_file(t.root, "big.txt", 199999);
  EXPECT_EQ(over.status, TreeFileStatus::TooLarge);
  EXPECT_TRUE(over.bytes.empty());
  EXPECT_EQ(read_tree_file(t.root, "notes.py", 5).status, TreeFileStatus::TooLarge);
  // A head read cuts the content at the limit where the capped read refuses it.
  EXPECT_EQ(read_tree_file_head(t.root, "big.txt", 7).bytes, "xxxxxxx");
  EXPECT_EQ(read_tree_file_head(t.root, "notes.py", 3).bytes, ".ne");
  std::string seen;
  // The chunks joined in order must equal the content, however it is divided; the callback returns
  // true to go on.
  TreeFileInfo scanned = scan_tree_file(t.root, "big.txt", [&](std::string_view c) {
    seen.append(c);
    return true;
  });
  EXPECT_EQ(scanned.size, 200000u);
  EXPECT_EQ(seen, std::string(200000, 'x'));
  seen.clear();
  EXPECT_EQ(scan_tree_file(t.root, "notes.py", [&](std::string_view c) { return seen.append(c), true; }).status,
            TreeFileStatus::Ok);
  EXPECT_EQ(seen, ".netrc");
  EXPECT_EQ(scan_tree_file(t.root, "pipe.py", [](std::string_view) { return true; }).status,
            TreeFileStatus::NotRegular);
}

TEST(TreeFile, DirectoriesAndPathsBeyondLinks) {
  // A directory must be a real one inside the root: links to folders do not count, and neither
  // does a path that climbs out.
  HostileTree t;
  EXPECT_TRUE(is_tree_directory(t.root, t.root));
  EXPECT_TRUE(is_tree_directory(t.root, "inner"));
  EXPECT_FALSE(is_tree_directory(t.root, "dir_link"));
  EXPECT_FALSE(is_tree_directory(t.root, "out_dir"));
  EXPECT_FALSE(is_tree_directory(t.root, "a.py"));
  EXPECT_FALSE(is_tree_directory(t.root, ".."));
  EXPECT_TRUE(tree_path_crosses_link(t.root, "dir_link/b.py"));
  EXPECT_TRUE(tree_path_crosses_link(t.root, "out_dir/deeper/x.py"));
  // A plain file in the middle of a path counts as a crossing too, as nothing can lie beneath it.
  EXPECT_TRUE(tree_path_crosses_link(t.root, "a.py/x"));
  EXPECT_FALSE(tree_path_crosses_link(t.root, "dir_link"));  // the link itself
  EXPECT_FALSE(tree_path_crosses_link(t.root, "inner/b.py"));
  // An absent folder is no crossing, so a path deleted along with its folder is told apart from
  // one behind a link.
  EXPECT_FALSE(tree_path_crosses_link(t.root, "gone/deleted.py"));
}

}  // namespace
}  // namespace vornask
