/*
 * Checks which Terraform names are declared and referenced, and how the builder links a reference
 * or a local module source to the fragments behind it. Module sources are resolved against the
 * directory of the file that holds them, so those tests depend on the root and on full paths.
 * Discovery reads changed files and their neighbours from a temporary directory, which therefore
 * has to be filled first.
 */
#include "edges/semantic/terraform.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>


namespace vornask {
namespace {

using testing::make_fragment;

TEST(TerraformText, PathsLocalsAndDeclarations) {
  // The first pair is spelled out because bare braces alone would give the list no element type.
  // Case is ignored, and .tf without a stem is no Terraform file.
  for (auto [path, want] : {std::pair{"main.TF", true}, {"prod.tfvars", true}, {"x.hcl", true},
                            {"vars.tfvars.json", false}, {".tf", false}})
    EXPECT_EQ(terraform::is_terraform_path(path), want) << path;
  // Keys of a nested map count as well, hence Name. The block on a single line gives no entry, nor
  // does the one whose closing brace shares the line with b.
  EXPECT_EQ(terraform::locals_entries("locals {\n  a = 1\n  tags = {\n    Name = web\n  }\n}\nlocals { x = 1 }\n"
                                      "locals {\n  b = 2 }\n"),
            (StringSet{"a", "tags", "Name"}));
  // Resources and data blocks are both stored as type.name, without a data prefix, while variables
  // and modules keep the bare name. The indented variable is not read.
  EXPECT_EQ(terraform::declarations("variable \"region\" {}\n  variable \"indented\" {}\nresource \"aws_instance\" "
                                    "\"web\" {}\ndata \"aws_ami\" \"ubuntu\" {}\nmodule \"vpc\" {}\n"),
            (StringSet{"region", "aws_instance.web", "aws_ami.ubuntu", "vpc"}));
  // Attribute words never count as discovery references.
  EXPECT_FALSE(terraform::references_any("x = var.region", {"region"}));
  EXPECT_TRUE(terraform::references_any("x = var.vpc_cidr", {"vpc_cidr"}));
}

TEST(TerraformBuild, References) {
  const std::vector<Fragment> fs = {
      make_fragment("infra/vars.tf", 1, 3, "variable \"region\" {}\n"),
      make_fragment("infra/main.tf", 1, 9,
                    "provider \"aws\" { region = var.region }\nx = aws_instance.web.id\ny = data.aws_ami.ubuntu.id\n"
                    "z = module.vpc.vpc_id\n"),
      make_fragment("infra/web.tf", 1, 3, "resource \"aws_instance\" \"web\" {}\n"),
      make_fragment("infra/eip.tf", 1, 3, "resource \"aws_eip\" \"web\" {}\nresource \"aws_eip\" \"ubuntu\" {}\n"),
      make_fragment("infra/ami.tf", 1, 3, "data \"aws_ami\" \"ubuntu\" {}\n"),
      make_fragment("infra/vpc.tf", 1, 3, "module \"vpc\" {\n  source = \"git::https://x\"\n}\n"),
      make_fragment("infra/idx.tf", 1, 3, "a = aws_instance.web[0].id\nb = aws_instance.web.*.id\n"),
  };
  EdgeMap m = TerraformEdgeBuilder{}.build(fs, "");
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.6);
  // The backward edge has 0.4 of the forward weight: 0.6 * 0.4 = 0.24.
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.24);
  EXPECT_EQ(m.weight(fs[1].id, fs[2].id), 0.6);
  EXPECT_EQ(m.weight(fs[1].id, fs[3].id), 0.6);  // any resource named web
  EXPECT_EQ(m.weight(fs[1].id, fs[4].id), 0.6);
  EXPECT_EQ(m.weight(fs[1].id, fs[5].id), 0.6);
  // A data reference never reaches a resource; indexing and splats link nothing.
  EXPECT_EQ(m.weight(fs[6].id, fs[2].id), 0.0);
  // main.tf reaches five fragments, each in two directions; idx.tf adds none.
  EXPECT_EQ(m.size(), 10u);
}

TEST(TerraformBuild, ModuleSourcesStayInsideTheTree) {
  const std::string root = "/repo";
  const std::vector<Fragment> fs = {
      make_fragment("/repo/env/prod/main.tf", 1, 3,
                    "module \"net\" {\n  source = \"../../modules/net\"\n}\nmodule \"up\" {\n  source = "
                    "\"../../../outside\"\n}\n"),
      make_fragment("/repo/modules/net/main.tf", 1, 2, "x = 1\n"),
      make_fragment("/repo/modules/net/sub/vars.tf", 1, 2, "y = 1\n"),
      make_fragment("/repo/modules/network/main.tf", 1, 2, "z = 1\n"),
      make_fragment("/repo/modules/net/README.md", 1, 2, "net\n"),
  };
  EdgeMap m = TerraformEdgeBuilder{}.build(fs, root);
  // From /repo/env/prod, ../../modules/net resolves to /repo/modules/net. The other source climbs
  // three levels, past /repo, and links nothing.
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.48);
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.192);
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.48);
  EXPECT_EQ(m.weight(fs[0].id, fs[4].id), 0.48);  // every file under the module
  EXPECT_EQ(m.weight(fs[0].id, fs[3].id), 0.0);   // components, not text prefixes
  // The three files under modules/net, each with a forward and a backward edge.
  EXPECT_EQ(m.size(), 6u);
}

TEST(TerraformDiscovery, ModulesAndNeighboursInComponentOrder) {
  testing::TempDir dir;
  dir.write("x/main.tf", "module \"m\" {\n  source = \"./mod\"\n}\nvariable \"vpc_cidr\" {}\n");
  dir.write("x/uses.tf", "cidr = var.vpc_cidr\n");
  dir.write("x/region.tf", "r = var.region\n");
  dir.write("x/other.tf", "out = module.m.id\n");
  dir.write("x.d/main.tf", "module \"m\" {\n  source = \"../x/mod\"\n}\n");
  dir.write("x.d/other.tf", "out = module.m.id\n");
  const std::vector<std::string> candidates = {"x/mod/a.tf", "x/uses.tf", "x/region.tf", "x.d/main.tf",
                                               "x/main.tf",  "y/uses.tf", "x/mod/b.md"};
  TerraformEdgeBuilder b;
  // x/mod/a.tf lies in the module's source directory, and x/uses.tf is a neighbour using the
  // declared vpc_cidr. Unlike the builder, discovery leaves out the module's b.md.
  EXPECT_EQ(b.discover_related_files({"x/main.tf"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"x/mod/a.tf", "x/uses.tf"}));
  // x/main.tf sorts before x.d/main.tf by components.
  EXPECT_EQ(b.discover_related_files({"x/other.tf", "x.d/other.tf"}, {"x.d/main.tf", "x/main.tf"}, dir.path(),
                                     nullptr),
            (std::vector<std::string>{"x/main.tf", "x.d/main.tf"}));
  EXPECT_TRUE(b.discover_related_files({"x/a.py"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
