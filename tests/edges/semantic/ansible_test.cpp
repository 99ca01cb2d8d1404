/*
 * Checks how Ansible files get linked. Text helpers draw file references and role names from YAML
 * and paths, the builder turns such findings into weighted edges between fragments, and discovery
 * picks related files from a candidate list. The backward weights checked here are 0.4 of the
 * forward ones. They are compared exactly, so the expected numbers are spelled as double
 * arithmetic yields them, such as 0.22000000000000003 for 0.55 * 0.4.
 */
#include "edges/semantic/ansible.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>


namespace vornask {
namespace {

using testing::make_fragment;

TEST(AnsibleText, ReferencesRolesAndRolePaths) {
  // "no.yml" stays out because its key stands right behind a dash, while the same key indented
  // without one yields "setup.yml". Quotes around a value are stripped.
  EXPECT_EQ(ansible::file_references("- name: x\n  include_tasks: setup.yml\n- include_tasks: no.yml\n"
                                     "  include_vars: \"vars/main.yml\"\n  src: motd.j2\n  - 'values.yaml'\n",
                                     "site.yml"),
            (StringSet{"setup.yml", "vars/main.yml", "motd.j2", "values.yaml"}));
  // A list beneath a variable-file key: its first item is the value, never the dash.
  EXPECT_EQ(ansible::file_references("- hosts: all\n  vars_files:\n    - vars/main.yml\n    - vars/extra.yml\n"
                                     "  include_vars:\r\n    - \"vars/os.yml\"\n  vars_files: []\n",
                                     "site.yml"),
            (StringSet{"vars/main.yml", "vars/os.yml", "[]"}));
  // A mapping beneath the key is not a value: the nested "file:" line yields nothing.
  EXPECT_EQ(ansible::file_references("include_vars:\n  file: vars/x.yml\n", "site.yml"), StringSet{});
  // With empty text the references come from the path alone: a role's task file implies its
  // handlers, templates and files. A handlers path implies nothing in return.
  EXPECT_EQ(ansible::file_references("", "roles/web/tasks/main.yml"),
            (StringSet{"roles/web/handlers/main.yml", "roles/web/templates/", "roles/web/files/"}));
  EXPECT_TRUE(ansible::file_references("", "roles/web/handlers/main.yml").empty());
  // "db" follows a name entry, a blank line and a comment and is no longer counted as part of the
  // list.
  EXPECT_EQ(ansible::role_names("- hosts: all\n  roles:\n    - common\n    - role: web\n    - name: x\n\n    # c\n"
                                "    - role: db  # main\n  tasks:\n    - late\n"),
            (StringSet{"common", "web"}));
  EXPECT_EQ(ansible::role_from_path("site/roles/web/templates/a.j2"), "web");
  // The component after "roles" is taken as it stands, extension included; with nothing after it
  // there is no role.
  EXPECT_EQ(ansible::role_from_path("roles/common.yml"), "common.yml");
  EXPECT_EQ(ansible::role_from_path("roles"), std::nullopt);
}

TEST(AnsibleBuild, ReferencesRolesAndRoleGroups) {
  std::vector<Fragment> fs = {
      make_fragment("site.yml", 1, 5, "- hosts: all\n  roles:\n    - web\n"),
      make_fragment("roles/web/tasks/main.yml", 1, 3, "- include_tasks: setup.yml\n  include_tasks: setup.yml\n"),
      make_fragment("roles/web/tasks/setup.yml", 1, 2, "- debug: msg=x\n"),
      make_fragment("roles/web/handlers/main.yml", 1, 2, "- name: restart\n"),
      make_fragment("roles/db/defaults/main.yml", 1, 2, "a: 1\n"),
      make_fragment("roles/db/meta/main.yml", 1, 2, "b: 1\n"),
      make_fragment("roles/db/vars/main.yml", 1, 2, "c: 1\n"),
  };
  EdgeMap m = AnsibleEdgeBuilder{}.build(fs, "");
  // The include (0.6) and the sibling rule (0.36) both fit this pair; the larger weight stands,
  // not the sum.
  EXPECT_EQ(m.weight(fs[1].id, fs[2].id), 0.6);
  EXPECT_EQ(m.weight(fs[1].id, fs[3].id), 0.6);   // a task file reaches its role's handlers
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.55);  // the roles list reaches the role's tasks
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.22000000000000003);
  EXPECT_EQ(m.weight(fs[0].id, fs[3].id), 0.55);
  // One role's files pairwise in path order: 0.36 forward, 0.144 back.
  EXPECT_EQ(m.weight(fs[4].id, fs[5].id), 0.36);
  EXPECT_EQ(m.weight(fs[5].id, fs[4].id), 0.144);
  EXPECT_EQ(m.weight(fs[4].id, fs[6].id), 0.36);
  EXPECT_EQ(m.weight(fs[5].id, fs[6].id), 0.36);

  // A role of 21 files gets no sibling edges.
  std::vector<Fragment> big;
  // Three-digit numbers keep name order equal to counting order. These files contain no reference
  // or role list, so sibling edges are what could fill the map.
  for (int i = 0; i < 21; ++i) big.push_back(make_fragment("roles/big/vars/v" + std::to_string(100 + i) + ".yml", 1, 2, "x: 1\n"));
  EXPECT_TRUE(AnsibleEdgeBuilder{}.build(big, "").empty());
}

// The role's templates folder is named too, but a name ending in "/" bounds
// no file below it.
TEST(AnsibleDiscovery, AnUnreadableTaskFileStillNamesItsRole) {
  testing::TempDir dir;
  const std::vector<std::string> candidates = {"roles/db/tasks/main.yml", "roles/db/handlers/main.yml",
                                               "roles/db/templates/conf.j2", "other.yml"};
  AnsibleEdgeBuilder b;
  // Results keep the candidates' order; sorting would put handlers before tasks.
  EXPECT_EQ(b.discover_related_files({"roles/db/tasks/missing.yml"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"roles/db/tasks/main.yml", "roles/db/handlers/main.yml"}));
  EXPECT_TRUE(b.discover_related_files({"main.py"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
