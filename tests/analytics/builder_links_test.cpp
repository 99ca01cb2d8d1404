// Each builder's links as the project graph of a small working tree shows
// them, end to end: what the builder's own tests cannot see is whether its
// edges survive discovery, the merge, the weights and the per-node cap.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "analytics/analytics.hpp"
#include "support/builder_probe.hpp"
#include "support/edge_fixtures.hpp"
#include "support/graph_probe.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

// cicd
TEST(CiEndToEnd, WorkflowLinksToItsScript) {
  // The directory is declared first, so it is destroyed last, after the graph and everything else
  // in the test body.
  testing::TempDir dir;
  // The step names the script by its path from the root of the tree, which is exactly where it is
  // written below. The link therefore needs the path to be picked out of a shell command, behind
  // the word bash.
  const std::string pipeline = "steps:\n  - script: bash ci/check.sh\n";
  const std::string script = "#!/bin/sh\necho ok\n";
  dir.write("azure-pipelines.yml", pipeline);
  dir.write("ci/check.sh", script);
  // Both texts are joined, so the words of each file are passed on. The check at the end allows
  // just one category, so a second link made from shared words alone would fail the test.
  testing::repeat_words_elsewhere(dir, pipeline + script);
  auto g = build_project_graph_model(dir.path());
  // This has to be an ASSERT: it leaves the test when no graph was built, before **g dereferences
  // the empty result. The first star opens the result, the second the pointer-like value it holds.
  ASSERT_TRUE(g.has_value());
  // Comparing whole sets is stricter than contains: the test fails when the config link is missing
  // and also when any other category joins the same two files.
  EXPECT_EQ(testing::edge_categories_between(**g, "azure-pipelines.yml", "ci/check.sh"),
            (std::set<std::string>{"config"}));
}

// generic
TEST(ConfigToCodeEndToEnd, ProjectGraphLinksConfigurationToCode) {
  testing::TempDir dir;
  // The key and its use differ as plain strings. They agree only once split into words and
  // lowercased: payment_gateway_url and paymentGatewayUrl both give payment, gateway, url.
  dir.write("config/settings.yaml", "payment_gateway_url: https://example.invalid\n");
  // The code spells the key in its own case, so only this builder joins them.
  dir.write("app/pay.py", "def gateway(settings):\n    return settings.paymentGatewayUrl\n");
  auto g = build_project_graph_model(dir.path());
  ASSERT_TRUE(g.has_value());
  // This link has its own category, config_generic, apart from the config that the CI, Docker,
  // Kubernetes, Helm and Makefile tests expect. Merging the two names would break this exact
  // comparison.
  EXPECT_EQ(testing::edge_categories_between(**g, "config/settings.yaml", "app/pay.py"),
            (std::set<std::string>{"config_generic"}));
}

// docker
TEST(DockerEndToEnd, ComposeAndDockerfileAreLinked) {
  testing::TempDir dir;
  // The COPY source has to be read relative to the Dockerfile's own directory: svc plus src/app.py
  // gives svc/src/app.py. Read from the root of the tree it would be src/app.py, which is not
  // there.
  const std::string dockerfile = "FROM python:3.12\nCOPY src/app.py /srv/app.py\n";
  const std::string app = "print('hi')\n";
  // The build context is a directory, not a file. From svc/docker-compose.yml, ./api becomes
  // svc/api, and the link is expected on main.go inside it, although the compose file never names
  // that file.
  const std::string compose = "services:\n  app:\n    build:\n      context: ./api\n";
  const std::string api = "package main\n";
  dir.write("svc/Dockerfile", dockerfile);
  dir.write("svc/src/app.py", app);
  dir.write("svc/docker-compose.yml", compose);
  dir.write("svc/api/main.go", api);
  // One graph serves both pairs below, so the text of all four files goes in together. Leaving one
  // out would treat the words of its pair differently from the other.
  testing::repeat_words_elsewhere(dir, dockerfile + app + compose + api);
  auto g = build_project_graph_model(dir.path());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(testing::edge_categories_between(**g, "svc/Dockerfile", "svc/src/app.py"), (std::set<std::string>{"config"}));
  EXPECT_EQ(testing::edge_categories_between(**g, "svc/docker-compose.yml", "svc/api/main.go"),
            (std::set<std::string>{"config"}));
}

// kubernetes
TEST(KubernetesEndToEnd, DeploymentLinksToItsConfigMap) {
  testing::TempDir dir;
  // The deployment gives no file name. What joins it to the other manifest is the name under
  // configMapRef, app-config, so the builder has to match a resource by kind and name, not by
  // path.
  const std::string kDeployment =
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n  template:\n    metadata:\n"
      "      labels:\n        app: web\n        tier: \"fe\"\n    spec:\n      containers:\n        - name: web\n"
      "          image: nginx:1.25\n          envFrom:\n            - configMapRef:\n                name: app-config\n";
  // The metadata name must stay equal to the one under configMapRef above, and the kind must stay
  // ConfigMap. Neither manifest sets a namespace, so none takes part in the match.
  const std::string cm = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app-config\ndata:\n  A: b\n";
  // The two manifests sit in sibling directories, apps and config, so the link cannot depend on
  // both being in one folder.
  dir.write("k8s/apps/deployment.yaml", kDeployment);
  dir.write("k8s/config/configmap.yaml", cm);
  testing::repeat_words_elsewhere(dir, kDeployment + cm);
  auto g = build_project_graph_model(dir.path());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(testing::edge_categories_between(**g, "k8s/apps/deployment.yaml", "k8s/config/configmap.yaml"),
            (std::set<std::string>{"config"}));
}

// helm
TEST(HelmEndToEnd, ChartTemplateLinksToValuesAndChart) {
  testing::TempDir dir;
  const std::string chart = "apiVersion: v2\nname: web\nversion: 0.1.0\n";
  const std::string values = "replicaCount: 2\n";
  // The template reads replicaCount through .Values, which Helm fills from values.yaml, so that
  // link has a visible reference. Nothing in this text points at Chart.yaml, so the second link
  // expected below has to come from the chart's layout.
  const std::string tmpl = "spec:\n  replicas: {{ .Values.replicaCount }}\n";
  // These three paths follow Helm's standard layout: Chart.yaml and values.yaml in the chart's
  // root, with templates one level below. Moving one of them would take away what ties the
  // template to its chart.
  dir.write("chart/Chart.yaml", chart);
  dir.write("chart/values.yaml", values);
  dir.write("chart/templates/deployment.yaml", tmpl);
  testing::repeat_words_elsewhere(dir, chart + values + tmpl);
  auto g = build_project_graph_model(dir.path());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(testing::edge_categories_between(**g, "chart/templates/deployment.yaml", "chart/values.yaml"),
            (std::set<std::string>{"config"}));
  EXPECT_EQ(testing::edge_categories_between(**g, "chart/templates/deployment.yaml", "chart/Chart.yaml"),
            (std::set<std::string>{"config"}));
}

// build system
TEST(BuildEndToEnd, MakefileLinksToItsRecipeSource) {
  testing::TempDir dir;
  // The tab after the newline matters, since make takes a line as a recipe by its leading tab. The
  // source is named twice, as prerequisite and in the recipe, yet the expected set still holds a
  // single config entry.
  const std::string makefile = "app: src/main.c\n\tcc -o app src/main.c\n";
  const std::string source = "int main(void) { return 0; }\n";
  dir.write("Makefile", makefile);
  dir.write("src/main.c", source);
  testing::repeat_words_elsewhere(dir, makefile + source);
  auto g = build_project_graph_model(dir.path());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(testing::edge_categories_between(**g, "Makefile", "src/main.c"), (std::set<std::string>{"config"}));
}

// nix
TEST(NixEndToEnd, AnImportReachesItsFile) {
  testing::TempDir dir;
  // The import path is relative to the file that holds it: flake/default.nix with ./helpers.nix
  // gives flake/helpers.nix.
  dir.write("flake/default.nix", "{ pkgs }:\nlet\n  helpers = import ./helpers.nix;\nin helpers\n");
  dir.write("flake/helpers.nix", "{ greet = name: name; }\n");
  // Here the words are typed out instead of being taken from the written text, so a word added to
  // either fixture has to be added to this list by hand.
  testing::repeat_words_elsewhere(dir, "pkgs let helpers import nix in greet name");
  // The string picks the builder under test, and the two paths follow as the file that refers and
  // the file it refers to. The result can be empty, so it is asserted before being dereferenced.
  auto p = testing::probe_builder(dir, "nix", "flake/default.nix", "flake/helpers.nix");
  ASSERT_TRUE(p);
  // The two checks work as a pair. The first alone would also pass if something else supplied the
  // semantic link; the second shows that it is gone without this builder. Using contains leaves
  // room for other categories between the two files.
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// ruby
TEST(RubyEndToEnd, ARequireReachesItsFile) {
  testing::TempDir dir;
  dir.write("lib/shape.rb", "class Shape\n  def area\n    0\n  end\nend\n");
  // The required name has no extension, and require_relative starts from the requiring file's
  // directory, so "shape" in lib/app.rb has to become lib/shape.rb.
  dir.write("lib/app.rb", "require_relative \"shape\"\n\nputs Shape.new.area\n");
  testing::repeat_words_elsewhere(dir, "class Shape def area end require_relative shape puts new app lib");
  auto p = testing::probe_builder(dir, "ruby", "lib/app.rb", "lib/shape.rb");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// openapi
TEST(OpenapiEndToEnd, AReferenceReachesTheDeclaringDocument) {
  testing::TempDir dir;
  // The reference has two parts, split at the hash. Before it stands the file, relative to the
  // document: api/spec.yaml with shared.yaml gives api/shared.yaml. After it stands the pointer
  // /components/schemas/Pet, which walks the nested keys of that file.
  dir.write("api/spec.yaml",
            "openapi: 3.0.3\npaths:\n  /pets:\n    get:\n      responses:\n        '200':\n"
            "          $ref: 'shared.yaml#/components/schemas/Pet'\n");
  // This document has no openapi version key of its own, so it has to be accepted as a target
  // without looking like a complete specification.
  dir.write("api/shared.yaml", "components:\n  schemas:\n    Pet:\n      type: object\n");
  testing::repeat_words_elsewhere(dir, "openapi paths pets get responses ref shared yaml components schemas Pet type object");
  auto p = testing::probe_builder(dir, "openapi", "api/spec.yaml", "api/shared.yaml");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// cargo
TEST(CargoEndToEnd, AManifestReachesItsCrateRoot) {
  testing::TempDir dir;
  // The manifest has no lib section and names no source path. The link rests on Cargo's convention
  // that a package's library root is src/lib.rs beside the manifest.
  dir.write("Cargo.toml", "[package]\nname = \"demo\"\nversion = \"0.1.0\"\n");
  dir.write("src/lib.rs", "pub fn demo() -> u32 {\n    1\n}\n");
  testing::repeat_words_elsewhere(dir, "package name demo version pub fn u32");
  auto p = testing::probe_builder(dir, "cargo", "Cargo.toml", "src/lib.rs");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// latex
TEST(LatexEndToEnd, AnInputReachesItsFile) {
  testing::TempDir dir;
  // The doubled backslashes are C++ escapes, so the file holds \input{results}. TeX adds the .tex
  // extension itself, and the builder has to do the same to get from results to paper/results.tex.
  dir.write("paper/main.tex", "\\documentclass{article}\n\\begin{document}\n\\input{results}\n\\end{document}\n");
  dir.write("paper/results.tex", "The results are good.\n");
  testing::repeat_words_elsewhere(dir, "documentclass article begin document input results end The are good");
  auto p = testing::probe_builder(dir, "latex", "paper/main.tex", "paper/results.tex");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// terraform
TEST(TerraformEndToEnd, AReferenceReachesItsDeclaration) {
  testing::TempDir dir;
  // Terraform reads the .tf files of one directory as a single module, so s3.tf uses
  // var.bucket_name without naming this file. The match is between the label "bucket_name" here
  // and the part after var. there.
  dir.write("infra/variables.tf", "variable \"bucket_name\" {\n  type = string\n}\n");
  dir.write("infra/s3.tf", "resource \"aws_s3_bucket\" \"b\" {\n  bucket = var.bucket_name\n}\n");
  testing::repeat_words_elsewhere(dir, "variable bucket_name type string resource aws_s3_bucket b bucket var");
  auto p = testing::probe_builder(dir, "terraform", "infra/s3.tf", "infra/variables.tf");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// haskell
TEST(HaskellEndToEnd, AnImportReachesTheModule) {
  testing::TempDir dir;
  // The importing file lives under app and this one under src, so the import cannot be resolved
  // beside the importer. Geometry has to be found by its module name, which both the header line
  // and the file name carry.
  dir.write("src/Geometry.hs", "module Geometry where\n\ndata Shape = Circle Double\n\narea :: Shape -> Double\n"
                               "area (Circle r) = 3.14 * r * r\n");
  dir.write("app/Main.hs", "module Main where\n\nimport Geometry\n\nmain :: IO ()\nmain = print (area (Circle 1))\n");
  testing::repeat_words_elsewhere(dir, "module Geometry where data Shape Circle Double area import Main main print IO");
  auto p = testing::probe_builder(dir, "haskell", "app/Main.hs", "src/Geometry.hs");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// protobuf
TEST(ProtobufEndToEnd, AnImportReachesItsFile) {
  testing::TempDir dir;
  dir.write("proto/money.proto", "syntax = \"proto3\";\nmessage Money {\n  int64 units = 1;\n}\n");
  // The import path counts from the root of the tree, not from this file's directory. Joined to
  // proto/ it would give proto/proto/money.proto, which does not exist.
  dir.write("proto/invoice.proto",
            "syntax = \"proto3\";\nimport \"proto/money.proto\";\nmessage Invoice {\n  Money total = 1;\n}\n");
  testing::repeat_words_elsewhere(dir, "syntax proto3 message Money int64 units import Invoice total");
  auto p = testing::probe_builder(dir, "protobuf", "proto/invoice.proto", "proto/money.proto");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// bazel
TEST(BazelEndToEnd, ALabelReachesItsPackage) {
  testing::TempDir dir;
  // In the label //core:base, the part between the slashes and the colon is the package directory,
  // so it leads to core/BUILD. The part after the colon is the target, which must equal the name
  // given to the cc_library there.
  dir.write("app/BUILD", "cc_binary(\n    name = \"app\",\n    deps = [\"//core:base\"],\n)\n");
  dir.write("core/BUILD", "cc_library(\n    name = \"base\",\n)\n");
  testing::repeat_words_elsewhere(dir, "cc_binary name app deps core base cc_library");
  auto p = testing::probe_builder(dir, "bazel", "app/BUILD", "core/BUILD");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// rust
TEST(RustEndToEnd, ProjectGraphLinksAModuleDeclarationToItsFile) {
  testing::TempDir dir;
  // The declaration has no body, so Rust looks for the module in a file of its own: mod ledger in
  // src/lib.rs leads to src/ledger.rs. The tree has no Cargo.toml, so the link must not depend on
  // one.
  dir.write("src/lib.rs", "mod ledger;\n\npub fn total() -> i64 {\n    ledger::balance()\n}\n");
  dir.write("src/ledger.rs", "pub fn balance() -> i64 {\n    42\n}\n");
  testing::repeat_words_elsewhere(dir, "ledger total balance pub fn i64 mod");
  auto g = build_project_graph_model(dir.path());
  ASSERT_TRUE(g.has_value());
  // This looks at the finished graph alone, with no second run lacking the builder. It proves that
  // a semantic link is there, not which builder made it.
  EXPECT_TRUE(testing::edge_categories_between(**g, "src/lib.rs", "src/ledger.rs").contains("semantic"));
}

// sql
TEST(SqlEndToEnd, AQueryReachesItsTable) {
  testing::TempDir dir;
  // The table name is the only bridge between the two scripts: CREATE TABLE declares invoices in
  // db, and the query in q selects from it. Renaming it in one place breaks the link.
  dir.write("db/schema.sql", "CREATE TABLE invoices (id int);\n");
  dir.write("q/totals.sql", "SELECT count(*) FROM invoices;\n");
  testing::repeat_words_elsewhere(dir, "CREATE TABLE invoices id int SELECT count FROM");
  auto p = testing::probe_builder(dir, "sql", "q/totals.sql", "db/schema.sql");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// dotnet
TEST(DotNetEndToEnd, DerivedClassLinksToItsBase) {
  testing::TempDir dir;
  const std::string shape = "namespace Geometry.Shapes\n{\n    public abstract class PolygonBase\n    {\n    }\n}\n";
  // Both classes are in the namespace Geometry.Shapes, so the derived class needs no using line.
  // The base has to be found from the bare name PolygonBase after the colon, across the
  // directories app and lib.
  const std::string square = "namespace Geometry.Shapes\n{\n    public class Square : PolygonBase\n    {\n    }\n}\n";
  dir.write("lib/PolygonBase.cs", shape);
  dir.write("app/Square.cs", square);
  testing::repeat_words_elsewhere(dir, shape + square);
  auto g = build_project_graph_model(dir.path());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(testing::edge_categories_between(**g, "app/Square.cs", "lib/PolygonBase.cs"),
            (std::set<std::string>{"semantic"}));
}

// perl
TEST(PerlEndToEnd, AModuleUseReachesItsFile) {
  testing::TempDir dir;
  // The closing 1; is there because a Perl module has to end with a true value to load.
  dir.write("lib/My/Greeter.pm", "package My::Greeter;\nsub greet_user { return \"hello\" }\n1;\n");
  // The double colons stand for directory separators, so My::Greeter becomes My/Greeter.pm. The
  // script does not set a library path, so the builder has to find that file below lib unaided.
  dir.write("bin/main.pl", "use My::Greeter;\nprint My::Greeter::greet_user();\n");
  testing::repeat_words_elsewhere(dir, "package My Greeter greet_user return hello use print main lib");
  auto p = testing::probe_builder(dir, "perl", "bin/main.pl", "lib/My/Greeter.pm");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// css
TEST(CssEndToEnd, AnImportReachesItsSheet) {
  testing::TempDir dir;
  // The import comes first because CSS ignores an @import placed after ordinary rules. It is a
  // plain quoted string without url(), resolved beside the importing sheet as web/reset.css.
  dir.write("web/site.css", "@import 'reset.css';\n.site { color: red; }\n");
  dir.write("web/reset.css", "html { margin: 0; }\n");
  testing::repeat_words_elsewhere(dir, "import reset css site color red html margin");
  auto p = testing::probe_builder(dir, "css", "web/site.css", "web/reset.css");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// julia
TEST(JuliaEndToEnd, AnIncludeReachesItsFile) {
  testing::TempDir dir;
  dir.write("src/shapes.jl", "struct Circle\n    r::Float64\nend\n");
  // Julia resolves include from the directory of the file that calls it, so shapes.jl here means
  // src/shapes.jl.
  dir.write("src/main.jl", "include(\"shapes.jl\")\nc = Circle(2.0)\nprintln(c.r)\n");
  testing::repeat_words_elsewhere(dir, "struct Circle Float64 end include shapes println main src");
  auto p = testing::probe_builder(dir, "julia", "src/main.jl", "src/shapes.jl");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// ansible
TEST(AnsibleEndToEnd, AnIncludeReachesItsTaskFile) {
  testing::TempDir dir;
  // The task file is looked up beside the playbook, giving playbooks/packages.yml. That file is a
  // bare list of tasks with no hosts entry, so it has to be reached as a task file and not as a
  // playbook.
  dir.write("playbooks/site.yml", "- hosts: all\n  tasks:\n    - name: base\n      include_tasks: packages.yml\n");
  dir.write("playbooks/packages.yml", "- name: install\n  apt:\n    name: curl\n");
  testing::repeat_words_elsewhere(dir, "hosts all tasks name base include_tasks packages yml install apt curl");
  auto p = testing::probe_builder(dir, "ansible", "playbooks/site.yml", "playbooks/packages.yml");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// elixir
TEST(ElixirEndToEnd, AnAliasReachesTheModule) {
  testing::TempDir dir;
  dir.write("lib/my_app/repo.ex", "defmodule MyApp.Repo do\n  def fetch_all(q), do: q\nend\n");
  // The alias makes the short name Repo stand for MyApp.Repo, the name declared by defmodule in
  // the other file. The path is spelled differently, my_app/repo.ex, so comparing the module name
  // with the path letter by letter would not be enough.
  dir.write("lib/my_app/web.ex", "defmodule MyApp.Web do\n  alias MyApp.Repo\n  def index, do: Repo.fetch_all(1)\nend\n");
  testing::repeat_words_elsewhere(dir, "defmodule MyApp Repo def fetch_all do end Web alias index lib my_app");
  auto p = testing::probe_builder(dir, "elixir", "lib/my_app/web.ex", "lib/my_app/repo.ex");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// ocaml
TEST(OCamlEndToEnd, AnOpenReachesTheModule) {
  testing::TempDir dir;
  dir.write("lib/shapes.ml", "let area_of r = 3.14 *. r *. r\n");
  // No line in shapes.ml declares a module. OCaml takes the name from the file with its first
  // letter in upper case, so open Shapes has to lead to shapes.ml, here in another directory.
  dir.write("bin/main.ml", "open Shapes\nlet () = print_float (area_of 2.0)\n");
  testing::repeat_words_elsewhere(dir, "let area_of open Shapes print_float main lib bin");
  auto p = testing::probe_builder(dir, "ocaml", "bin/main.ml", "lib/shapes.ml");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// dart
TEST(DartEndToEnd, ImportLinksToTheImportedFile) {
  testing::TempDir dir;
  // Read strictly from app/main.dart, this path would be app/src/invoice_model.dart, which is not
  // in the tree. The expected target is lib/src/invoice_model.dart, so the link has to hold
  // although the importer is outside lib.
  const std::string main = "import 'src/invoice_model.dart';\n\nvoid main() {\n  print(totalAmount());\n}\n";
  const std::string model = "int totalAmount() {\n  return 42;\n}\n";
  dir.write("app/main.dart", main);
  dir.write("lib/src/invoice_model.dart", model);
  testing::repeat_words_elsewhere(dir, main + model);
  auto g = build_project_graph_model(dir.path());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(testing::edge_categories_between(**g, "app/main.dart", "lib/src/invoice_model.dart"),
            (std::set<std::string>{"semantic"}));
}

// nim
TEST(NimEndToEnd, AnImportReachesTheModule) {
  testing::TempDir dir;
  // The stars export the type, its field and the procedure; without them, Nim would hide them from
  // app.nim. The file name models.nim gives the module name that the import uses.
  dir.write("src/models.nim", "type\n  User* = object\n    name*: string\n\nproc greet*(u: User): string = u.name\n");
  dir.write("src/app.nim", "import models\n\nlet u = User(name: \"x\")\necho greet(u)\n");
  testing::repeat_words_elsewhere(dir, "type User object name string proc greet import models let echo app src");
  auto p = testing::probe_builder(dir, "nim", "src/app.nim", "src/models.nim");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// shell
TEST(ShellEndToEnd, ASourcedFileIsLinked) {
  testing::TempDir dir;
  dir.write("lib/helpers.sh", "greet_user() {\n  echo \"hello $1\"\n}\n");
  // The sourced path counts from the root of the tree, as when the script is started there. Taken
  // from the script's own directory it would be bin/lib/helpers.sh, which does not exist.
  dir.write("bin/main.sh", "#!/bin/bash\nsource lib/helpers.sh\ngreet_user world\n");
  testing::repeat_words_elsewhere(dir, "greet_user echo hello source lib helpers main world bash");
  auto p = testing::probe_builder(dir, "shell", "bin/main.sh", "lib/helpers.sh");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// javascript
TEST(JavaScriptEndToEnd, ProjectGraphLinksAnImportedModule) {
  testing::TempDir dir;
  dir.write("web/format.ts", "export function formatInvoiceTotal(total: number) {\n  return total.toFixed(2)\n}\n");
  // The specifier './format' has no extension, so the builder has to try the TypeScript one to get
  // to web/format.ts.
  dir.write("web/invoice.ts",
            "import { formatInvoiceTotal } from './format'\n\nexport function show(total: number) {\n"
            "  return formatInvoiceTotal(total)\n}\n");
  testing::repeat_words_elsewhere(dir, "formatInvoiceTotal total toFixed show format invoice number export function");
  auto g = build_project_graph_model(dir.path());
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(testing::edge_categories_between(**g, "web/invoice.ts", "web/format.ts").contains("semantic"));
}

// swift
TEST(SwiftEndToEnd, ConformanceLinksToTheProtocol) {
  testing::TempDir dir;
  const std::string protocol = "protocol PaymentGateway {\n    func authorize(amount: Int) -> Bool\n}\n";
  // There is no import between these files. The link comes from the name after the colon,
  // PaymentGateway, which has to be matched to the protocol declared in another directory under
  // Sources.
  const std::string impl = "struct StripeGateway: PaymentGateway {\n    func authorize(amount: Int) -> Bool {\n"
                           "        return amount > 0\n    }\n}\n";
  dir.write("Sources/Core/PaymentGateway.swift", protocol);
  dir.write("Sources/Stripe/StripeGateway.swift", impl);
  testing::repeat_words_elsewhere(dir, protocol + impl);
  auto g = build_project_graph_model(dir.path());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(testing::edge_categories_between(**g, "Sources/Stripe/StripeGateway.swift",
                                             "Sources/Core/PaymentGateway.swift"),
            (std::set<std::string>{"semantic"}));
}

// cfamily
TEST(CFamilyEndToEnd, SourceLinksToTheHeaderItIncludes) {
  testing::TempDir dir;
  const std::string header = "#ifndef RING_BUFFER_H\n#define RING_BUFFER_H\nint ring_buffer_push(int value);\n#endif\n";
  // The include gives just the file name, while the header is in include and this source in app.
  // Looking beside the source is not enough, so the header has to be found elsewhere in the tree.
  const std::string source = "#include \"ring_buffer.h\"\n\nint consume_values(void) {\n  return ring_buffer_push(3);\n}\n";
  dir.write("include/ring_buffer.h", header);
  dir.write("app/consumer.c", source);
  testing::repeat_words_elsewhere(dir, header + source);
  auto g = build_project_graph_model(dir.path());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(testing::edge_categories_between(**g, "app/consumer.c", "include/ring_buffer.h"),
            (std::set<std::string>{"semantic"}));
}

// r
TEST(RLangEndToEnd, ASourcedScriptIsLinked) {
  testing::TempDir dir;
  dir.write("R/utils.R", "clean_data <- function(df) {\n  df[complete.cases(df), ]\n}\n");
  // The sourced path has a directory part and starts at the root, where analysis.R itself is. The
  // other quoted file, in.csv, is data that the tree does not hold, so it can give no link.
  dir.write("analysis.R", "source(\"R/utils.R\")\nraw <- read.csv(\"in.csv\")\nres <- clean_data(raw)\n");
  testing::repeat_words_elsewhere(dir, "clean_data function df complete cases source utils raw read csv res analysis");
  auto p = testing::probe_builder(dir, "rlang", "analysis.R", "R/utils.R");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// php
TEST(PhpEndToEnd, AParentClassIsLinked) {
  testing::TempDir dir;
  dir.write("src/Model.php", "<?php\nabstract class Model\n{\n    public function save() { return true; }\n}\n");
  // Neither file has a namespace, a use line or a require. The parent named after extends is the
  // only reference to the other file, so it has to be resolved by class name.
  dir.write("src/User.php", "<?php\nclass User extends Model\n{\n    public function name() { return 'x'; }\n}\n");
  testing::repeat_words_elsewhere(dir, "php abstract class Model public function save return true User extends name");
  auto p = testing::probe_builder(dir, "php", "src/User.php", "src/Model.php");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// lua
TEST(LuaEndToEnd, ARequireReachesTheModule) {
  testing::TempDir dir;
  dir.write("lib/account.lua", "local Account = {}\nfunction Account:deposit(v)\n  self.balance = v\nend\nreturn Account\n");
  // The required name has neither directory nor extension, and the target is one level down, so
  // "account" has to be matched to lib/account.lua from a script in the root.
  dir.write("main.lua", "local Account = require(\"account\")\nlocal a = Account\na:deposit(5)\n");
  testing::repeat_words_elsewhere(dir, "local Account function deposit self balance end return require main lib");
  auto p = testing::probe_builder(dir, "lua", "main.lua", "lib/account.lua");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// erlang
TEST(ErlangEndToEnd, ABehaviourReachesTheModule) {
  testing::TempDir dir;
  dir.write("src/shape_srv.erl", "-module(shape_srv).\n-export([area/1]).\n\narea({circle, R}) ->\n    3.14 * R * R.\n");
  // The one mention of the other module is the remote call shape_srv:area. Its prefix equals the
  // -module name in the other file and that file's base name, and area/1 is exported there, so the
  // call is valid.
  dir.write("src/client.erl", "-module(client).\n-export([run/0]).\n\nrun() ->\n    shape_srv:area({circle, 2}).\n");
  testing::repeat_words_elsewhere(dir, "module shape_srv export area circle client run src erl");
  auto p = testing::probe_builder(dir, "erlang", "src/client.erl", "src/shape_srv.erl");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// prisma
TEST(PrismaEndToEnd, ClientCodeReachesTheSchema) {
  testing::TempDir dir;
  dir.write("prisma/schema.prisma", "model Invoice {\n  id Int @id\n}\n");
  // This code names neither the schema file nor its Invoice model. What ties it to
  // prisma/schema.prisma is the import of the generated client package, @prisma/client.
  dir.write("src/db.ts", "import { PrismaClient } from '@prisma/client'\nexport const db = new PrismaClient()\n");
  testing::repeat_words_elsewhere(dir, "model Invoice id Int import PrismaClient from prisma client export const db new");
  auto p = testing::probe_builder(dir, "prisma", "src/db.ts", "prisma/schema.prisma");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// go
TEST(GoEndToEnd, ProjectGraphLinksAnImportToItsPackage) {
  testing::TempDir dir;
  dir.write("internal/ledger/ledger.go", "package ledger\n\nfunc Balance(account string) int {\n\treturn 0\n}\n");
  // A Go import names a package directory, not a file. The leading shop matches no directory in
  // the tree and there is no go.mod to explain it, so the link has to come from the rest,
  // internal/ledger, and end at the file inside.
  dir.write("cmd/report/main.go",
            "package main\n\nimport \"shop/internal/ledger\"\n\nfunc main() {\n\tprintln(ledger.Balance(\"a\"))\n}\n");
  testing::repeat_words_elsewhere(dir, "package ledger Balance account string return main import shop internal println");
  auto g = build_project_graph_model(dir.path());
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(testing::edge_categories_between(**g, "cmd/report/main.go", "internal/ledger/ledger.go").contains("semantic"));
}

// jvm
TEST(JvmEndToEnd, MixedJavaKotlinScalaFilesLinkThroughImportsAndSupertypes) {
  testing::TempDir dir;
  const std::string base = "package app;\n\npublic class Base {\n}\n";
  // Derived shares the package app with Base, so it needs no import and the supertype alone must
  // carry the link. The word open is needed because Kotlin classes are final by default and the
  // Scala class extends this one.
  const std::string derived = "package app\n\nopen class Derived : Base()\n";
  const std::string tool = "package tools\n\nimport app.Derived\n\nclass Tool extends Derived\n";
  dir.write("src/main/java/app/Base.java", base);
  dir.write("src/main/kotlin/app/Derived.kt", derived);
  dir.write("src/main/scala/tools/Tool.scala", tool);
  testing::repeat_words_elsewhere(dir, base + derived + tool);
  // The pairs are the two steps of one chain, Scala to Kotlin and Kotlin to Java, so each crosses
  // a language border. The direct step from Tool to Base is not checked.
  for (auto [from, to] : {std::pair{"src/main/kotlin/app/Derived.kt", "src/main/java/app/Base.java"},
                          std::pair{"src/main/scala/tools/Tool.scala", "src/main/kotlin/app/Derived.kt"}}) {
    auto p = testing::probe_builder(dir, "jvm", from, to);
    // Inside the loop, a failure here ends the whole test, so the second pair is not probed if the
    // first gives no result. The EXPECT lines let the loop go on and print the source path to tell
    // the pairs apart.
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->with_builder.contains("semantic")) << from;
    EXPECT_FALSE(p->without_builder.contains("semantic")) << from;
  }
}

// clojure
TEST(ClojureEndToEnd, ARequireReachesTheNamespace) {
  testing::TempDir dir;
  dir.write("src/shop/db.clj", "(ns shop.db)\n\n(defn find-order [id]\n  {:id id})\n");
  // The namespace maps to a path by turning dots into slashes: shop.db becomes shop/db.clj, here
  // below src. The alias db is local to this file and only shortens the later call.
  dir.write("src/shop/core.clj", "(ns shop.core\n  (:require [shop.db :as db]))\n\n(defn run []\n  (db/find-order 1))\n");
  testing::repeat_words_elsewhere(dir, "ns shop db defn find order id core require as run src");
  auto p = testing::probe_builder(dir, "clojure", "src/shop/core.clj", "src/shop/db.clj");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// graphql
TEST(GraphqlEndToEnd, AUseReachesItsDefinition) {
  testing::TempDir dir;
  dir.write("schema/account.graphql", "type Account {\n  id: ID!\n}\n");
  // GraphQL files do not import each other here. The field type Account is the whole reference,
  // and it has to be matched to the type declared under that name in the other file.
  dir.write("schema/query.graphql", "type Query {\n  me: Account\n}\n");
  testing::repeat_words_elsewhere(dir, "type Account id ID Query me");
  auto p = testing::probe_builder(dir, "graphql", "schema/query.graphql", "schema/account.graphql");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// zig
TEST(ZigEndToEnd, AnImportReachesItsFile) {
  testing::TempDir dir;
  dir.write("src/utils.zig", "pub fn double_it(x: u32) u32 {\n    return x * 2;\n}\n");
  // The import gives the full file name, relative to the importing file. The result of the call is
  // assigned to _ because Zig does not let a returned value be dropped silently.
  dir.write("src/main.zig",
            "const utils = @import(\"utils.zig\");\npub fn main() void {\n    _ = utils.double_it(2);\n}\n");
  testing::repeat_words_elsewhere(dir, "pub fn double_it u32 return const utils import main void src");
  auto p = testing::probe_builder(dir, "zig", "src/main.zig", "src/utils.zig");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// dbt
TEST(DbtEndToEnd, AModelReachesTheModelItRefers) {
  testing::TempDir dir;
  dir.write("models/orders.sql", "{{ config(materialized='table') }}\nselect 1 as id\n");
  // ref takes a model's name, which in dbt is its file name without the extension, so 'orders'
  // leads to models/orders.sql. No line in that file declares the name, so renaming the file would
  // break the link.
  dir.write("models/report.sql", "select * from {{ ref('orders') }}\n");
  testing::repeat_words_elsewhere(dir, "config materialized table select as id from ref orders");
  auto p = testing::probe_builder(dir, "dbt", "models/report.sql", "models/orders.sql");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->with_builder.contains("semantic"));
  EXPECT_FALSE(p->without_builder.contains("semantic"));
}

// python
TEST(PythonEndToEnd, ProjectGraphLinksACallToItsImportedDefinition) {
  testing::TempDir dir;
  dir.write("shop/pricing.py", "def compute_discount_total(order):\n    return order.total * 0.9\n");
  // The import names a module inside a package, so shop and pricing have to be joined into
  // shop/pricing.py. The tree has no __init__.py, so the directory alone must count as the
  // package.
  dir.write("shop/checkout.py",
            "from shop import pricing\n\n\ndef checkout(order):\n    return pricing.compute_discount_total(order)\n");
  testing::repeat_words_elsewhere(dir, "compute_discount_total order total checkout pricing shop");
  auto g = build_project_graph_model(dir.path());
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(testing::edge_categories_between(**g, "shop/checkout.py", "shop/pricing.py").contains("semantic"));
  // Nothing in pricing.py refers to checkout.py, so this second query holds only if the link can
  // also be found starting from the definition. The other tests ask in one direction, from the
  // user to what it uses.
  EXPECT_TRUE(testing::edge_categories_between(**g, "shop/pricing.py", "shop/checkout.py").contains("semantic"));
}
}  // namespace
}  // namespace vornask
