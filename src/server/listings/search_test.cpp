/*
 * Tests search_tree on a real tree in a fresh temporary folder for each test, and tests
 * name_matches on its own. The fixture resolves the temporary path because SearchOptions wants a
 * canonical root. Helpers create files and links relative to the root. search lower-cases the
 * query as the options require, starts at the root unless given starts, and returns sorted paths
 * relative to root_, so the walk's order does not matter.
 */
#include "server/listings/search.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/access_rules.hpp"
#include "util/unicode_case.hpp"

namespace tovu::server {
namespace {

namespace fs = std::filesystem;

class SearchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/tovu-search-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = fs::canonical(tmpl);
    root_ = base_ / "root";
    fs::create_directory(root_);
    options_.root = root_;
    options_.running = &running_;
  }
  void TearDown() override { fs::remove_all(base_); }

  void write(const fs::path& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  void link(const fs::path& target, const fs::path& rel) {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
  }

  // Sorted paths relative to the root.
  std::vector<std::string> search(std::string_view query, std::vector<fs::path> starts = {}) {
    if (starts.empty()) starts.push_back(root_);
    options_.query = to_lower_unicode(query);
    std::vector<std::string> out;
    for (const auto& p : search_tree(starts, options_)) out.push_back(p.lexically_relative(root_).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path base_;
  fs::path root_;
  std::atomic<bool> running_{true};
  SearchOptions options_;
};

using Names = std::vector<std::string>;

TEST_F(SearchTree, MatchesOwnNamesCaseInsensitively) {
  write("docs/Report.PDF");
  write("pdf/notes.txt");
  write("pdf/deeper/My.pdf.bak");
  write("other.txt");
  // The folder "pdf" itself matches, but "pdf/notes.txt" matches "notes" only, because a name is
  // tested on its own last part.
  EXPECT_EQ(search("PDF"), (Names{"docs/Report.PDF", "pdf", "pdf/deeper/My.pdf.bak"}));
  EXPECT_EQ(search("notes"), (Names{"pdf/notes.txt"}));
  EXPECT_EQ(search("nothing"), Names{});
}

TEST_F(SearchTree, NeverReportsTheStartFolder) {
  fs::create_directory(base_ / "pdfroot");
  std::ofstream(base_ / "pdfroot" / "a.pdf") << "x";
  options_.root = base_;
  // The start folder's name contains "pdf" but is not listed. Paths stay relative to root_, which
  // gives the "../" prefix.
  EXPECT_EQ(search("pdf", {base_ / "pdfroot"}), (Names{"../pdfroot/a.pdf"}));
}

TEST_F(SearchTree, FullUnicodeLowerCasing) {
  write("BÄR.txt");
  write("\u212Aelvin");  // the Kelvin sign lower-cases to "k"
  EXPECT_EQ(search("bär"), (Names{"BÄR.txt"}));
  EXPECT_EQ(search("ÄR"), (Names{"BÄR.txt"}));
  EXPECT_EQ(search("kel"), (Names{"\u212Aelvin"}));
}

TEST_F(SearchTree, HiddenFoldersAreNotEntered) {
  const HiddenPatterns hidden({".git/", "*.tmp"});
  options_.hidden = &hidden;
  write(".git/match");
  write("a/match.tmp");
  write("a/match");
  // The "*.tmp" pattern hides the file match.tmp, and "a/match" still shows.
  write(".git2/match");  // a file pattern would not hide it: only ".git" folders are hidden
  link("../.git", "a/git-link");
  link(".git", "b/.git");  // dangling here, and hidden anyway
  // Hiding goes by name: a link under another name still leads inside.
  EXPECT_EQ(search("match"), (Names{".git2/match", "a/git-link/match", "a/match"}));
  // The ".git" folder matches no query because hidden folders are left out, not only left
  // unentered.
  EXPECT_EQ(search("git"), (Names{".git2", "a/git-link"}));
}

TEST_F(SearchTree, FollowsLinksWithoutLooping) {
  write("docs/report.txt");
  link("../docs", "links/docs-link");
  link("..", "docs/up");       // back to the root: a loop
  link(".", "docs/self");      // a loop onto itself
  link("../links", "docs/to-links");  // links/docs-link then leads back into docs: a loop too
  const Names found = search("report");
  EXPECT_EQ(found, (Names{"docs/report.txt", "links/docs-link/report.txt"}));
  // A link that loops is left out, even when its name matches.
  EXPECT_EQ(search("self"), Names{});
  EXPECT_EQ(search("up"), Names{});
  // Reached again through links/docs-link it would lead back into links.
  EXPECT_EQ(search("to-links"), (Names{"docs/to-links"}));
}

TEST_F(SearchTree, LinksLeavingTheRootNeedAllowSymlink) {
  fs::create_directory(base_ / "outside");
  std::ofstream(base_ / "outside" / "secret.txt") << "x";
  link(base_ / "outside", "out");
  link(base_ / "outside" / "secret.txt", "secret-link.txt");
  // Without allow_symlink, links that resolve outside the root are left out, whether they point at
  // a folder or a file.
  EXPECT_EQ(search("secret"), Names{});
  EXPECT_EQ(search("out"), Names{});
  options_.allow_symlink = true;
  EXPECT_EQ(search("secret"), (Names{"out/secret.txt", "secret-link.txt"}));
}

TEST_F(SearchTree, IndexOnlyFoldersStartAtTheGrantedPaths) {
  write("x.txt");
  write("a/x.txt");
  write("b/x.txt");
  write("b/c/x.txt");
  write("d/x.txt");
  auth::PathPermTree tree{auth::Permission::IndexOnly, {}};
  tree.children.push_back({"a", {auth::Permission::ReadOnly, {}}});
  auth::PathPermTree b{auth::Permission::IndexOnly, {}};
  b.children.push_back({"c", {auth::Permission::ReadWrite, {}}});
  tree.children.push_back({"b", b});
  // The root and "b" grant IndexOnly, so only "a" and "b/c" are searched. The expected result
  // leaves out x.txt, b/x.txt and d/x.txt.
  EXPECT_EQ(search("x", auth::granted_paths(tree, root_)), (Names{"a/x.txt", "b/c/x.txt"}));
}

TEST_F(SearchTree, StopsWhenTheServerStops) {
  write("a/match");
  // The flag is already false before the walk begins, so the walk yields nothing.
  running_ = false;
  EXPECT_EQ(search("match"), Names{});
}

TEST(NameMatches, SubstringOfTheLowerCasedName) {
  EXPECT_TRUE(name_matches("Report.PDF", "pdf"));
  EXPECT_TRUE(name_matches("pdf", "pdf"));
  EXPECT_FALSE(name_matches("pd", "pdf"));
  EXPECT_FALSE(name_matches("", "a"));
  EXPECT_TRUE(name_matches("ÉCOLE", "éc"));
  // "ECOLE" is ASCII and takes the byte path, where "É" never appears to lower into "é".
  EXPECT_FALSE(name_matches("ECOLE", "éc"));
}

}  // namespace
}  // namespace tovu::server
