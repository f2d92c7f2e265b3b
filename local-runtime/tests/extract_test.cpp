// Archive extraction on archives written here with libarchive: each case is a list of members
// and the outcome (the error, or the tree that results), in pax and GNU formats.
#include "local-runtime/src/install/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "local-runtime/src/file_io.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

enum class Kind { file, dir, symlink, hardlink, fifo };
// A member needs no more than a path: the defaults make it an empty regular file with mode 0644.
// Directories and fifos ignore `data`.
struct Member {
  std::string path;
  Kind kind = Kind::file;
  std::string data;  // file bytes, or the link target
  mode_t mode = 0644;
};

enum class Format { pax, gnu };

// Returns void because the ASSERT macros return from the function they stand in. A failed one ends
// this helper but not the test that called it.
void write_archive(const std::string& path, const std::vector<Member>& members, Format format) {
  archive* a = archive_write_new();
  if (format == Format::pax) {
    // Restricted pax adds an extended header just where the plain tar header cannot hold a value,
    // while GNU tar stores long names in records of its own. Running both covers two ways for a
    // long name to reach the reader.
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_gnutar(a);
  }
  archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_perm(e, m.mode);
    switch (m.kind) {
      case Kind::file:
        archive_entry_set_filetype(e, AE_IFREG);
        // The tar header comes before the bytes and states their length, so the size must be set
        // before the header is written and must match the data that follows.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case Kind::dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Kind::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.data.c_str());
        break;
      case Kind::hardlink:
        // A hard link is stored as a regular entry with a link target and no content of its own;
        // the target is what sets it apart.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.data.c_str());
        break;
      case Kind::fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    // For links `data` is the target, already stored in the header, so bytes are written for
    // regular files alone.
    if (m.kind == Kind::file && !m.data.empty()) {
      archive_write_data(a, m.data.data(), m.data.size());
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and completes the gzip stream; without that the file
  // would be a truncated archive.
  archive_write_close(a);
  archive_write_free(a);
}

// What lies below a directory: "path" → "file:bytes", "dir", "link:target" (and mode for files).
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  // A destination that was not created and one that is empty both give an empty map, so a case
  // without `expected` accepts either.
  if (!fs::exists(root)) return out;
  // The iterator does not descend through directory links. In the alias case `real/x` is therefore
  // listed once and not again as `alias/x`.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).string();
    // Links are tested first because is_directory follows them: a link to a directory would
    // otherwise be recorded as "dir".
    if (e.is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "dir";
    } else {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      // The mask 07777 keeps the set-id and sticky bits, so a set-user-id bit that survived
      // extraction would show, as in "file:4755:x". A file that cannot be read is recorded as "?".
      out[rel] = fmt::format("file:{:o}:{}", st.st_mode & 07777,
                             read_whole_file(e.path().string()).value_or("?"));
    }
  }
  return out;
}

// 120 bytes is more than the 100-byte name field of a tar header.
std::string long_name(char c) {
  return std::string(120, c);
}

// `expected` is compared after failures too, so a case that stops halfway lists what had been
// written by then.
struct TreeCase {
  std::string name;
  std::vector<Member> members;
  std::string error;  // "" for success
  std::map<std::string, std::string> expected;
};

std::vector<TreeCase> tree_cases() {
  // The path is 3 + 120 + 1 + 120 = 244 bytes. The ustar prefix field could take the leading
  // directories, but the last component alone exceeds the name field, so a long-name extension is
  // needed.
  std::string deep = "pg/" + long_name('d') + "/" + long_name('f');
  // The first component is dropped from what is written: `pg/bin/postgres` becomes `bin/postgres`.
  // Members are handled in order and a failure does not undo earlier ones, so with two top
  // directories `a/x` is already there as `x` when `b/y` is refused. A duplicate fails with "File
  // exists" and the first bytes stay. Modes lose set-id bits and write permission for group and
  // others, so 04777 becomes 0755. An archive with no entries is an error, but one with just its
  // top directory is a valid empty tree.
  return {
      {"top directory dropped",
       {{"pg/", Kind::dir}, {"pg/bin/postgres", Kind::file, "elf", 0755}},
       "",
       {{"bin", "dir"}, {"bin/postgres", "file:755:elf"}}},
      {"names over 100 bytes",
       {{deep, Kind::file, "x"}},
       "",
       {{long_name('d'), "dir"}, {long_name('d') + "/" + long_name('f'), "file:644:x"}}},
      {"parent component",
       {{"pg/../evil", Kind::file, "x"}},
       "archive contains an unsafe path pg/../evil"},
      {"absolute path", {{"/etc/x", Kind::file, "x"}}, "archive contains an invalid root path"},
      {"leading dot", {{"./pg/x", Kind::file, "x"}}, "archive contains an invalid root path"},
      {"two top directories",
       {{"a/x", Kind::file, "1"}, {"b/y", Kind::file, "2"}},
       "archive contains multiple root directories",
       {{"x", "file:644:1"}}},
      {"downward link",
       {{"pg/lib/libfoo.so.1", Kind::file, "so"},
        {"pg/lib/libfoo.so", Kind::symlink, "libfoo.so.1"}},
       "",
       {{"lib", "dir"}, {"lib/libfoo.so.1", "file:644:so"}, {"lib/libfoo.so", "link:libfoo.so.1"}}},
      {"link upwards",
       {{"pg/lib/up", Kind::symlink, "../lib"}},
       "archive contains an unsafe symlink pg/lib/up"},
      {"absolute link",
       {{"pg/lib/sys", Kind::symlink, "/usr/lib"}},
       "archive contains an unsafe symlink pg/lib/sys"},
      {"link to dot",
       {{"pg/here", Kind::symlink, "./x"}},
       "archive contains an unsafe symlink pg/here"},
      {"hard link",
       {{"pg/a", Kind::file, "x"}, {"pg/b", Kind::hardlink, "pg/a"}},
       "archive contains unsupported entry pg/b",
       {{"a", "file:644:x"}}},
      {"fifo", {{"pg/f", Kind::fifo}}, "archive contains unsupported entry pg/f"},
      {"set-id and group write bits dropped",
       {{"pg/s", Kind::file, "x", 04777}},
       "",
       {{"s", "file:755:x"}}},
      {"duplicate member",
       {{"pg/a", Kind::file, "1"}, {"pg/a", Kind::file, "2"}},
       "File exists (os error 17)",
       {{"a", "file:644:1"}}},
      {"link then file through it stays inside",
       {{"pg/real/", Kind::dir},
        {"pg/alias", Kind::symlink, "real"},
        {"pg/alias/x", Kind::file, "1"}},
       "",
       {{"real", "dir"}, {"alias", "link:real"}, {"real/x", "file:644:1"}}},
      {"no entries", {}, "archive is empty"},
      {"only the top directory", {{"pg/", Kind::dir}}, "", {}},
  };
}

TEST(ExtractTreeArchive, Cases) {
  for (Format format : {Format::pax, Format::gnu}) {
    for (const TreeCase& k : tree_cases()) {
      SCOPED_TRACE(k.name + (format == Format::pax ? " (pax)" : " (gnu)"));
      TempDir dir;
      std::string archive = dir / "a.tar.gz";
      write_archive(archive, k.members, format);
      std::string dest = dir / "out/tree";
      // The parent directory is made here but the destination is not, because extraction insists
      // on creating that itself.
      fs::create_directories(dir / "out");
      auto r = install::extract_tree_archive(archive, dest);
      if (k.error.empty()) {
        // The streamed message is evaluated only if the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(r) << r.error().to_string();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), k.error);
      }
      EXPECT_EQ(tree(dest), k.expected);
      // Nothing lands beside the destination.
      auto beside = tree(dir / "out");
      // The listing covers the whole of `out`, so a file that escaped the destination by one level
      // would appear under a name of its own.
      for (const auto& [p, _] : beside) EXPECT_TRUE(p.starts_with("tree")) << p;
    }
  }
}

TEST(ExtractTreeArchive, DestinationMustBeNewAndGzipWhole) {
  TempDir dir;
  std::string archive = dir / "a.tar.gz";
  write_archive(archive, {{"pg/x", Kind::file, std::string(200000, 'z')}}, Format::pax);
  fs::create_directory(dir / "exists");
  // The directory is empty and still refused: the destination must not exist at all, so extraction
  // cannot mix with files already there.
  auto again = install::extract_tree_archive(archive, dir / "exists");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "File exists (os error 17)");

  std::string whole = read_whole_file(archive).value();
  // The cut falls inside the compressed stream, so the reader gets a valid gzip start and then
  // runs out of input. Both broken archives get a fresh destination, which rules out "File exists"
  // as the cause of failure.
  std::string truncated = dir.write("t.tar.gz", whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(install::extract_tree_archive(truncated, dir / "t"));
  std::string garbage = dir.write("g.tar.gz", "this is not gzip at all, not even close");
  EXPECT_FALSE(install::extract_tree_archive(garbage, dir / "g"));
}

TEST(ExtractClickhouseBinary, Cases) {
  struct Case {
    std::string name;
    std::vector<Member> members;
    std::string error;
  };
  // The member is found by its path ending in usr/bin/clickhouse, with or without a directory
  // above it. The decoy shares the file name but not the directories, and its different bytes
  // would give it away. Exactly one regular file must match: a link counts as none, and two
  // matches are refused without choosing between them.
  std::vector<Case> cases = {
      {"with a top directory and a decoy",
       {{"clickhouse-common-static-25.3.14.14/usr/share/doc/clickhouse", Kind::file, "decoy"},
        {"clickhouse-common-static-25.3.14.14/usr/bin/clickhouse", Kind::file, "server", 0755}},
       ""},
      {"without a top directory", {{"usr/bin/clickhouse", Kind::file, "server"}}, ""},
      {"a link is no member",
       {{"x/usr/bin/clickhouse", Kind::symlink, "clickhouse-real"}},
       "expected one usr/bin/clickhouse member, found 0"},
      {"two members",
       {{"a/usr/bin/clickhouse", Kind::file, "server"}, {"b/usr/bin/clickhouse", Kind::file, "2"}},
       "expected one usr/bin/clickhouse member, found 2"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    std::string archive = dir / "ch.tgz";
    write_archive(archive, k.members, Format::gnu);
    std::string dest = dir / "clickhouse";
    auto r = install::extract_clickhouse_binary(archive, dest);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(read_whole_file(dest).value_or(""), "server");
      // The result has mode 0700 whatever the archive says; the two successful cases store 0755
      // and 0644.
      EXPECT_EQ(fs::status(dest).permissions(), fs::perms::owner_all);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), k.error);
    }
  }
}

// Syncing needs descriptors, and opening the wrong kind of entry could hang or lead out of the
// tree. Finishing at all is therefore part of what is tested.
TEST(SyncDirectoryTree, NeverOpensLinksOrSpecialFiles) {
  TempDir dir;
  std::string root = dir / "tree";
  fs::create_directories(root + "/a/b/c");
  dir.write("tree/a/b/c/file", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root + "/a/own-fifo").c_str(), 0600), 0);
  // Opening either for reading would block for ever.
  fs::create_symlink(dir / "fifo", root + "/a/b/to-fifo");
  // This link points to the directory that contains the tree, so following it would lead back into
  // the tree and also to the fifo outside it.
  fs::create_symlink(dir.path(), root + "/up");
  auto r = install::sync_directory_tree(root);
  EXPECT_TRUE(r) << r.error().to_string();
  // A root that does not exist is reported as a failure, not taken for an empty tree.
  EXPECT_FALSE(install::sync_directory_tree(dir / "missing"));
}

TEST(PathComponents, RootDotAndRepeatedSlashes) {
  // Flattens the components into one string with "|" after each, so `a/../b` reads "a|..|b|" and
  // both kinds and order can be compared at once.
  auto kinds = [](std::string_view p) {
    std::string out;
    for (const auto& c : install::archive_path_components(p)) {
      out += c.kind == install::ComponentKind::normal    ? std::string(c.name)
             : c.kind == install::ComponentKind::root    ? "/"
             : c.kind == install::ComponentKind::current ? "."
                                                         : "..";
      out += "|";
    }
    return out;
  };
  // Repeated and trailing slashes and a dot in the middle yield no component. A leading dot is
  // kept, as the next line shows, which is how `./pg/x` can be told from `pg/x` and refused as a
  // root path.
  EXPECT_EQ(kinds("pg//bin/./postgres/"), "pg|bin|postgres|");
  EXPECT_EQ(kinds("./pg"), ".|pg|");
  EXPECT_EQ(kinds("/etc"), "/|etc|");
  EXPECT_EQ(kinds("a/../b"), "a|..|b|");
  // Joining the components again gives the normal form of the path, with single slashes and no
  // inner dots.
  EXPECT_EQ(install::collect_path_components(install::archive_path_components("a//b/./c")),
            "a/b/c");
}

}  // namespace
}  // namespace nolt_local
