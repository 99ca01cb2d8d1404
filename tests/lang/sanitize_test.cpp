#include "lang/sanitize.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_repo.hpp"

namespace vornask {
namespace {

TEST(SecretPathTest, FileNamesAndExtensions) {
  struct Case {
    const char* path;
    bool secret;
  };
  const Case cases[] = {
      {"keys/id_rsa", true},         {"cert.pem", true},          {"backup.keystore", true},
      {"a/b/.netrc", true},          {"_netrc", true},            {"home/.npmrc", true},
      {"dir/credentials", true},     {"id_ed25519_sk", true},     {"x.p8", true},
      {"server.PEM", true},          {"ID_RSA", true},            {"store.JKS", true},
      {"Credentials", true},         {"dir/x.Key", true},         {"id_rsa/", true},
      {"./keys/./id_dsa", true},     {"..pem", true},             {".pem", false},
      {"id_rsa.pub", false},         {"credentials.json", false}, {"keys/..", false},
      {"", false},                   {"/", false},                {"key", false},
      {"src/main.py", false},        {"pem", false},              {"notes.pem.txt", false},
      {"bad\xff.pem", false},        {"a.pem/inner", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secret_file_name(c.path), c.secret) << c.path;
}

TEST(SecretPathTest, NextWithheldPathYieldsInInputOrder) {
  std::vector<std::string> rel = {
      ".git",       ".git/config", "sub/.git/HEAD", "a/.git",         ".github/workflows/ci.yml",
      "x.git",      "src/main.py", "deploy/id_rsa", "build/out.log",  "docs/.gitignore",
  };
  PathTextSet withheld = {"build/out.log"};
  std::vector<std::string> got;
  std::size_t cursor = 0;
  while (auto p = next_withheld_path("/repo", rel, withheld, cursor)) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<std::string>{".git", ".git/config", "sub/.git/HEAD", "a/.git", "deploy/id_rsa",
                                           "build/out.log"}));
  EXPECT_EQ(cursor, rel.size());
}

TEST(SecretPathTest, WithheldPathIsComponentWise) {
  PathTextSet withheld = {"a.txt", "sub/b.txt", "/other/a.txt"};
  EXPECT_TRUE(is_withheld_path("/repo", "/repo/a.txt", withheld));
  EXPECT_TRUE(is_withheld_path("/repo/", "/repo//sub/./b.txt", withheld));
  EXPECT_FALSE(is_withheld_path("/repo", "/repo2/a.txt", withheld));
  EXPECT_FALSE(is_withheld_path("/repo", "/other/a.txt", withheld));  // outside the root
  EXPECT_FALSE(is_withheld_path("/repo", "repo/a.txt", withheld));
  EXPECT_FALSE(is_withheld_path("/repo", "/repo/sub", withheld));
}

TEST(SecretPathTest, PolicyExclusionFollowsSymlinks) {
  testing::TempDir dir;
  dir.write("real/file.txt", "x");
  std::filesystem::create_directory_symlink(dir.path() + "/real", dir.path() + "/link");
  std::string real = std::filesystem::canonical(dir.path() + "/real/file.txt").string();
  PathTextSet excluded = {real, "/no/such/path"};
  EXPECT_TRUE(is_policy_excluded(excluded, dir.path() + "/link/file.txt"));
  EXPECT_TRUE(is_policy_excluded(excluded, "/no/such/path"));  // unresolvable: taken as given
  EXPECT_FALSE(is_policy_excluded(excluded, dir.path() + "/real"));
}

TEST(SecretPathTest, RetainAdmissiblePathsKeepsOrder) {
  PathTextSet excluded = {"/nowhere/excluded.py"};
  PathTextSet withheld = {"ignored.py"};
  AdmissionContext ctx{&excluded, "/nowhere", &withheld};
  std::vector<std::string> paths = {"/nowhere/z.py", "/nowhere/excluded.py", "/nowhere/a.py",
                                    "/nowhere/server.key", "/nowhere/ignored.py", "/nowhere/m.py"};
  retain_admissible_paths(paths, ctx);
  EXPECT_EQ(paths, (std::vector<std::string>{"/nowhere/z.py", "/nowhere/a.py", "/nowhere/m.py"}));
}

TEST(SecretPathTest, FilterSecretPathRecordsOnlyUnderRoot) {
  SecretFilterContext ctx{"/repo", {}};
  EXPECT_TRUE(filter_secret_path(ctx, "/repo/src/app.py"));
  EXPECT_FALSE(filter_secret_path(ctx, "/repo/keys/id_rsa"));
  EXPECT_FALSE(filter_secret_path(ctx, "/elsewhere/cert.pem"));
  EXPECT_EQ(ctx.withheld_as_secret, (PathTextSet{"keys/id_rsa"}));
}

constexpr const char* kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";

TEST(SanitizerTest, CredentialShapes) {
  struct Case {
    std::string text;
    std::string clean;
    std::uint64_t count;
    std::vector<std::string> kinds;
  };
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----";
  const std::vector<Case> cases = {
      {"plain text, nothing to see", "plain text, nothing to see", 0, {}},
      {"a\n" + key + "\nb", "a\n[REDACTED:private_key]\nb", 1, {"private_key"}},
      {"x -----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\nBBBB", "x [REDACTED:private_key]", 1, {"private_key"}},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----", 0, {}},
      {"id=AKIAIOSFODNN7EXAMPLE, again AKIAIOSFODNN7EXAMPLE",
       "id=[REDACTED:aws_access_key], again [REDACTED:aws_access_key]", 2, {"aws_access_key"}},
      {"AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX", 0, {}},  // 17 characters: no boundary
      // Bounded by what cannot belong to the id, not by word boundaries.
      {"AKIAIOSFODNN7EXAMPLE\xc3\xa9", "[REDACTED:aws_access_key]\xc3\xa9", 1, {"aws_access_key"}},
      {"\xc3\xa9" "AKIAIOSFODNN7EXAMPLE", "\xc3\xa9" "[REDACTED:aws_access_key]", 1, {"aws_access_key"}},
      {R"("header\nAKIAIOSFODNN7EXAMPLE\t")", R"("header\n[REDACTED:aws_access_key]\t")", 1, {"aws_access_key"}},
      {R"(s="\tAKIAIOSFODNN7EXAMPLE")", R"(s="\t[REDACTED:aws_access_key]")", 1, {"aws_access_key"}},
      {"q=%3DAKIAIOSFODNN7EXAMPLE%26", "q=%3D[REDACTED:aws_access_key]%26", 1, {"aws_access_key"}},
      {"AKIAIOSFODNN7EXAMPLE_OLD", "[REDACTED:aws_access_key]_OLD", 1, {"aws_access_key"}},
      {"AKIAIOSFODNN7EXAMPLEwJalrXUtnFEMI/K7MDENG", "[REDACTED:aws_access_key]wJalrXUtnFEMI/K7MDENG", 1,
       {"aws_access_key"}},
      {"XAKIAIOSFODNN7EXAMPLE", "XAKIAIOSFODNN7EXAMPLE", 0, {}},  // inside a longer upper-case word
      {"3DAKIAIOSFODNN7EXAMPLE", "3DAKIAIOSFODNN7EXAMPLE", 0, {}},  // no escape: the D belongs to the word
      {"token ghp_" + std::string(36, 'a') + " end", "token [REDACTED:github_token] end", 1, {"github_token"}},
      {"ghp_" + std::string(35, 'a'), "ghp_" + std::string(35, 'a'), 0, {}},
      {"github_pat_" + std::string(22, 'B') + "_x", "[REDACTED:github_token]", 1, {"github_token"}},
      {"xoxb-1234567890-abcdef", "[REDACTED:slack_token]", 1, {"slack_token"}},
      {"sk_live_4eC39HqLyjWDarjtT1zdp7dc rk_test_4eC39HqLyjWDarjt",
       "[REDACTED:stripe_key] [REDACTED:stripe_key]", 2, {"stripe_key"}},
      {"key=AIza" + std::string(35, 'Q') + ";", "key=[REDACTED:google_api_key];", 1, {"google_api_key"}},
      {"AIza" + std::string(36, 'Q'), "AIza" + std::string(36, 'Q'), 0, {}},
      {std::string("Bearer ") + kJwt, "Bearer [REDACTED:jwt]", 1, {"jwt"}},
      {"OPENAI=sk-proj-" + std::string(40, 'z'), "OPENAI=[REDACTED:openai_key]", 1, {"openai_key"}},
      {"sk-" + std::string(31, 'z'), "sk-" + std::string(31, 'z'), 0, {}},
      // The other shapes in the same places.
      {R"(\nghp_)" + std::string(36, 'a') + "_OLD", R"(\n[REDACTED:github_token]_OLD)", 1, {"github_token"}},
      {"\xc3\xa9ghp_" + std::string(36, 'a'), "\xc3\xa9[REDACTED:github_token]", 1, {"github_token"}},
      {"xghp_" + std::string(36, 'a'), "xghp_" + std::string(36, 'a'), 0, {}},
      {"%3Dxoxb-1234567890-abcdef_x", "%3D[REDACTED:slack_token]_x", 1, {"slack_token"}},
      {R"(\tsk_live_4eC39HqLyjWDarjtT1zdp7dc_OLD)", R"(\t[REDACTED:stripe_key]_OLD)", 1, {"stripe_key"}},
      {"ask_live_4eC39HqLyjWDarjtT1zdp7dc", "ask_live_4eC39HqLyjWDarjtT1zdp7dc", 0, {}},
      {"k=AIza" + std::string(34, 'Q') + "- x", "k=[REDACTED:google_api_key] x", 1, {"google_api_key"}},
      {"%20AIza" + std::string(35, 'Q') + "\xc3\xa9", "%20[REDACTED:google_api_key]\xc3\xa9", 1, {"google_api_key"}},
      {R"(\n)" + std::string(kJwt) + "\xc3\xa9", R"(\n[REDACTED:jwt])" "\xc3\xa9", 1, {"jwt"}},
      {R"(\nsk-)" + std::string(32, 'z') + "\xc3\xa9", R"(\n[REDACTED:openai_key])" "\xc3\xa9", 1, {"openai_key"}},
      // Kinds come in table order whatever their order in the text.
      {std::string(kJwt) + "\n" + key, "[REDACTED:jwt]\n[REDACTED:private_key]", 2, {"private_key", "jwt"}},
      // Invalid UTF-8 elsewhere in the text must not hide a credential.
      {"\xff\xfe AKIAIOSFODNN7EXAMPLE", "\xff\xfe [REDACTED:aws_access_key]", 1, {"aws_access_key"}},
  };
  for (const Case& c : cases) {
    RedactedText r = redact_secrets(c.text);
    EXPECT_EQ(r.text, c.clean) << c.text;
    EXPECT_EQ(r.count, c.count) << c.text;
    EXPECT_EQ(r.kinds, c.kinds) << c.text;
  }
}

TEST(SanitizerTest, InPlaceLeavesCleanTextAlone) {
  std::string clean = "nothing secret here";
  const char* before = clean.data();
  EXPECT_EQ(sanitize_in_place(clean), Redactions{});
  EXPECT_EQ(clean, "nothing secret here");
  EXPECT_EQ(clean.data(), before);
  std::string dirty = std::string("t=") + kJwt;
  EXPECT_EQ(sanitize_in_place(dirty), (Redactions{1, {"jwt"}}));
  EXPECT_EQ(dirty, "t=[REDACTED:jwt]");
}

TEST(SanitizerTest, LongTextWithUnterminatedKeyBlock) {
  std::string text = "-----BEGIN PRIVATE KEY-----\n";
  for (int i = 0; i < 200000; ++i) text += "QUJDREVGR0hJSktMTU5PUA==\n";
  RedactedText r = redact_secrets(text);
  EXPECT_EQ(r.text, "[REDACTED:private_key]");
  EXPECT_EQ(r.count, 1u);
}

// The spans are what the sanitizer replaces, as byte ranges of the original
// text: ascending, and one span where shapes overlap.
TEST(SanitizerTest, CredentialSpans) {
  struct Span {
    std::size_t begin, end;
    bool operator==(const Span&) const = default;
  };
  const std::string key_id = "AKIAIOSFODNN7EXAMPLE";
  const std::string gh = "ghp_" + std::string(36, 'a');
  const std::string block = "-----BEGIN PRIVATE KEY-----\nMIIB" + key_id + "\n-----END PRIVATE KEY-----";
  struct Case {
    std::string text;
    std::vector<Span> spans;
  };
  const std::vector<Case> cases = {
      {"nothing secret here", {}},
      // Found in table order, returned in text order.
      {gh + " and " + key_id, {{0, 40}, {45, 65}}},
      // A key id inside a key block is one span with it.
      {"x " + block + " y", {{2, 2 + block.size()}}},
      // An unterminated block runs to the end.
      {"a -----BEGIN RSA PRIVATE KEY-----\nAAAA " + key_id, {{2, 59}}},
  };
  for (const Case& c : cases) {
    std::vector<Span> got;
    for (const RegexMatch& m : credential_spans(c.text)) got.push_back({m.begin, m.end});
    EXPECT_EQ(got, c.spans) << c.text;
  }
}

TEST(SanitizerTest, MergeRedactions) {
  Redactions acc{1, {"private_key", "jwt"}};
  merge_redactions(acc, Redactions{2, {"jwt"}});
  EXPECT_EQ(acc, (Redactions{3, {"private_key", "jwt"}}));
  merge_redactions(acc, Redactions{1, {"slack_token", "private_key"}});
  EXPECT_EQ(acc, (Redactions{4, {"private_key", "jwt", "slack_token"}}));
}

}  // namespace
}  // namespace vornask
