// Scratch names: a writer tag names one process, and a leftover is removed
// only when its writer has ended.
#include "base/scratch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace quilfen {
namespace {

namespace fs = std::filesystem;

// The writer tag of a child process that has ended.
std::string ended_writer_tag() {
  int ends[2];
  if (::pipe(ends) != 0) return "";
  pid_t child = ::fork();
  if (child == 0) {
    const std::string tag = base::writer_tag();
    (void)!::write(ends[1], tag.data(), tag.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  char buf[64];
  ssize_t n = ::read(ends[0], buf, sizeof buf);
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(Scratch, WriterTagTellsALiveWriterFromAnEndedOne) {
  const std::string mine = base::writer_tag();
  EXPECT_EQ(mine.substr(0, mine.find('-')), std::to_string(::getpid()));
  EXPECT_FALSE(base::writer_gone(mine));
  EXPECT_FALSE(base::writer_gone(mine + "-x"));
  const std::string ended = ended_writer_tag();
  ASSERT_FALSE(ended.empty());
  EXPECT_TRUE(base::writer_gone(ended));
  EXPECT_TRUE(base::writer_gone(ended + "-AbC123"));
  EXPECT_TRUE(base::writer_gone(ended + ".tmp"));
  // This process's id with another start time: a process that used the id
  // before.
  const std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(base::writer_gone(pid + "-1"));
  // Not a tag, or a start time unknown to its writer: never abandoned.
  for (const std::string& name : {std::string("XXXXXX"), std::string(""), pid, pid + "-0",
                                  pid + "-", std::string("0-5"), ended + "x", "-" + ended})
    EXPECT_FALSE(base::writer_gone(name)) << name;
}

TEST(Scratch, RemoveAbandonedTakesOnlyEndedWritersEntries) {
  const fs::path dir = fs::temp_directory_path() / ("scratch_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string ended = ended_writer_tag();
  const std::string live = base::writer_tag();
  auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
  touch(".f.backup-" + ended + "-aaaaaa");                                  // removed
  fs::create_directories(dir / (".export.tmp-" + ended + "-1") / "inner");  // removed, whole
  touch(".f.backup-" + live + "-bbbbbb");                                   // its writer lives
  touch(".f.backup-cccccc");                                                // no tag
  touch(".g.backup-" + ended + "-dddddd");                                  // another prefix
  touch("keep");
  fs::create_symlink(dir / "keep", dir / (".f.backup-" + ended + "-link"));  // the link goes
  base::remove_abandoned(dir, ".f.backup-");
  base::remove_abandoned(dir, ".export.tmp-");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".f.backup-" + live + "-bbbbbb", ".f.backup-cccccc",
                                         ".g.backup-" + ended + "-dddddd", "keep"}));
  base::remove_abandoned(dir / "missing", ".f.backup-");  // nothing to do, no failure
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quilfen
