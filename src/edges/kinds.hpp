// Edge-kind names: one constant per kind a builder emits. Builders name their
// kinds with these constants, never with bare strings, and declare them
// (EdgeBuilder::edge_kinds), so that a misspelt kind fails the registry test
// instead of throwing from the weight table in the middle of a run.
#pragma once

#include <array>
#include <string_view>

namespace vornask::edge_kind {

// Kinds whose weights are rows of the edge-weight table.
inline constexpr std::string_view CONTAINMENT = "containment";
inline constexpr std::string_view TEST_DIRECT = "test_direct";
inline constexpr std::string_view TEST_NAMING = "test_naming";
inline constexpr std::string_view TEST_REVERSE = "test_reverse";
inline constexpr std::string_view CONFIG_CODE = "config_code";
inline constexpr std::string_view SIBLING = "sibling";
inline constexpr std::string_view COCHANGE = "cochange";
inline constexpr std::string_view DOC_STRUCTURE = "doc_structure";
inline constexpr std::string_view ANCHOR_LINK = "anchor_link";
inline constexpr std::string_view CITATION = "citation";
inline constexpr std::string_view GO_IMPORT = "go_import";
inline constexpr std::string_view GO_TYPE = "go_type";
inline constexpr std::string_view GO_FUNC = "go_func";
inline constexpr std::string_view GO_SAME_PACKAGE = "go_same_package";
inline constexpr std::string_view RUST_MOD = "rust_mod";
inline constexpr std::string_view RUST_USE = "rust_use";
inline constexpr std::string_view RUST_TYPE = "rust_type";
inline constexpr std::string_view RUST_FN = "rust_fn";
inline constexpr std::string_view RUST_SAME_CRATE = "rust_same_crate";
inline constexpr std::string_view JVM_IMPORT = "jvm_import";
inline constexpr std::string_view JVM_INHERITANCE = "jvm_inheritance";
inline constexpr std::string_view JVM_TYPE = "jvm_type";
inline constexpr std::string_view JVM_MEMBER = "jvm_member";
inline constexpr std::string_view JVM_SAME_PACKAGE = "jvm_same_package";
inline constexpr std::string_view JVM_ANNOTATION = "jvm_annotation";
inline constexpr std::string_view C_INCLUDE = "c_include";
inline constexpr std::string_view C_CALL = "c_call";
inline constexpr std::string_view C_TYPE = "c_type";
inline constexpr std::string_view C_INHERITANCE = "c_inheritance";
inline constexpr std::string_view DOTNET_USING = "dotnet_using";
inline constexpr std::string_view DOTNET_INHERITANCE = "dotnet_inheritance";
inline constexpr std::string_view DOTNET_TYPE = "dotnet_type";
inline constexpr std::string_view DOTNET_MEMBER = "dotnet_member";
inline constexpr std::string_view DOTNET_SAME_NAMESPACE = "dotnet_same_namespace";
inline constexpr std::string_view DOTNET_ATTRIBUTE = "dotnet_attribute";
inline constexpr std::string_view DOTNET_PARTIAL = "dotnet_partial";
inline constexpr std::string_view RUBY_REQUIRE = "ruby_require";
inline constexpr std::string_view RUBY_INCLUDE = "ruby_include";
inline constexpr std::string_view RUBY_CONST = "ruby_const";
inline constexpr std::string_view PHP_USE = "php_use";
inline constexpr std::string_view PHP_REQUIRE = "php_require";
inline constexpr std::string_view PHP_INHERITANCE = "php_inheritance";
inline constexpr std::string_view PHP_TYPE = "php_type";
inline constexpr std::string_view SHELL_SOURCE = "shell_source";
inline constexpr std::string_view SHELL_SCRIPT = "shell_script";
inline constexpr std::string_view SHELL_CALL = "shell_call";
inline constexpr std::string_view SWIFT_IMPORT = "swift_import";
inline constexpr std::string_view SWIFT_CONFORMANCE = "swift_conformance";
inline constexpr std::string_view SWIFT_EXTENSION = "swift_extension";
inline constexpr std::string_view SWIFT_TYPE = "swift_type";
inline constexpr std::string_view ZIG_IMPORT = "zig_import";
inline constexpr std::string_view ZIG_TYPE = "zig_type";
inline constexpr std::string_view ZIG_FN = "zig_fn";
inline constexpr std::string_view HASKELL_IMPORT = "haskell_import";
inline constexpr std::string_view HASKELL_TYPE = "haskell_type";
inline constexpr std::string_view HASKELL_FN = "haskell_fn";
inline constexpr std::string_view HASKELL_INSTANCE = "haskell_instance";
inline constexpr std::string_view CLOJURE_REQUIRE = "clojure_require";
inline constexpr std::string_view CLOJURE_FN = "clojure_fn";
inline constexpr std::string_view CLOJURE_PROTOCOL = "clojure_protocol";
inline constexpr std::string_view PROTO_IMPORT = "proto_import";
inline constexpr std::string_view PROTO_MESSAGE_REF = "proto_message_ref";
inline constexpr std::string_view PROTO_SERVICE_RPC = "proto_service_rpc";
inline constexpr std::string_view GRAPHQL_TYPE_REF = "graphql_type_ref";
inline constexpr std::string_view GRAPHQL_EXTEND = "graphql_extend";
inline constexpr std::string_view SQL_FK = "sql_fk";
inline constexpr std::string_view SQL_TABLE_REF = "sql_table_ref";
inline constexpr std::string_view CSS_IMPORT = "css_import";
inline constexpr std::string_view LUA_REQUIRE = "lua_require";
inline constexpr std::string_view LUA_FN = "lua_fn";
inline constexpr std::string_view LUA_METHOD = "lua_method";
inline constexpr std::string_view OPENAPI_INTERNAL_REF = "openapi_internal_ref";
inline constexpr std::string_view OPENAPI_EXTERNAL_REF = "openapi_external_ref";
inline constexpr std::string_view ERLANG_INCLUDE = "erlang_include";
inline constexpr std::string_view ERLANG_BEHAVIOUR = "erlang_behaviour";
inline constexpr std::string_view ERLANG_CALL = "erlang_call";
inline constexpr std::string_view ELIXIR_USE = "elixir_use";
inline constexpr std::string_view ELIXIR_ALIAS = "elixir_alias";
inline constexpr std::string_view ELIXIR_BEHAVIOUR = "elixir_behaviour";
inline constexpr std::string_view ELIXIR_FN = "elixir_fn";
inline constexpr std::string_view DART_IMPORT = "dart_import";
inline constexpr std::string_view DART_TYPE = "dart_type";
inline constexpr std::string_view DART_FN = "dart_fn";
inline constexpr std::string_view DART_INHERITANCE = "dart_inheritance";
inline constexpr std::string_view CARGO_WORKSPACE = "cargo_workspace";
inline constexpr std::string_view CARGO_PATH_DEP = "cargo_path_dep";
inline constexpr std::string_view CARGO_ENTRY_POINT = "cargo_entry_point";
inline constexpr std::string_view OCAML_OPEN = "ocaml_open";
inline constexpr std::string_view OCAML_TYPE = "ocaml_type";
inline constexpr std::string_view OCAML_FN = "ocaml_fn";
inline constexpr std::string_view OCAML_MODULE_REF = "ocaml_module_ref";
inline constexpr std::string_view R_SOURCE = "r_source";
inline constexpr std::string_view R_FN = "r_fn";
inline constexpr std::string_view R_S4 = "r_s4";
inline constexpr std::string_view PERL_USE = "perl_use";
inline constexpr std::string_view PERL_FN = "perl_fn";
inline constexpr std::string_view PERL_METHOD = "perl_method";
inline constexpr std::string_view PERL_INHERITANCE = "perl_inheritance";
inline constexpr std::string_view NIM_IMPORT = "nim_import";
inline constexpr std::string_view NIM_TYPE = "nim_type";
inline constexpr std::string_view NIM_FN = "nim_fn";
inline constexpr std::string_view JULIA_USING = "julia_using";
inline constexpr std::string_view JULIA_INCLUDE = "julia_include";
inline constexpr std::string_view JULIA_TYPE = "julia_type";
inline constexpr std::string_view JULIA_FN = "julia_fn";
inline constexpr std::string_view ANSIBLE_INCLUDE = "ansible_include";
inline constexpr std::string_view ANSIBLE_ROLE = "ansible_role";
inline constexpr std::string_view BAZEL_DEPS = "bazel_deps";
inline constexpr std::string_view BAZEL_LOAD = "bazel_load";
inline constexpr std::string_view BAZEL_SRCS = "bazel_srcs";
inline constexpr std::string_view NIX_IMPORT = "nix_import";
inline constexpr std::string_view DBT_REF = "dbt_ref";
inline constexpr std::string_view DBT_SOURCE = "dbt_source";
inline constexpr std::string_view DBT_MACRO = "dbt_macro";
inline constexpr std::string_view LATEX_INPUT = "latex_input";
inline constexpr std::string_view LATEX_PACKAGE = "latex_package";
inline constexpr std::string_view LATEX_BIB = "latex_bib";
inline constexpr std::string_view PRISMA_SCHEMA = "prisma_schema";
inline constexpr std::string_view PRISMA_CLIENT = "prisma_client";

// Every row of the edge-weight table, in table order.
inline constexpr std::array<std::string_view, 119> ALL{
    CONTAINMENT, TEST_DIRECT, TEST_NAMING, TEST_REVERSE, CONFIG_CODE, SIBLING, COCHANGE, DOC_STRUCTURE,
    ANCHOR_LINK, CITATION, GO_IMPORT, GO_TYPE, GO_FUNC, GO_SAME_PACKAGE, RUST_MOD, RUST_USE, RUST_TYPE,
    RUST_FN, RUST_SAME_CRATE, JVM_IMPORT, JVM_INHERITANCE, JVM_TYPE, JVM_MEMBER, JVM_SAME_PACKAGE,
    JVM_ANNOTATION, C_INCLUDE, C_CALL, C_TYPE, C_INHERITANCE, DOTNET_USING, DOTNET_INHERITANCE, DOTNET_TYPE,
    DOTNET_MEMBER, DOTNET_SAME_NAMESPACE, DOTNET_ATTRIBUTE, DOTNET_PARTIAL, RUBY_REQUIRE, RUBY_INCLUDE,
    RUBY_CONST, PHP_USE, PHP_REQUIRE, PHP_INHERITANCE, PHP_TYPE, SHELL_SOURCE, SHELL_SCRIPT, SHELL_CALL,
    SWIFT_IMPORT, SWIFT_CONFORMANCE, SWIFT_EXTENSION, SWIFT_TYPE, ZIG_IMPORT, ZIG_TYPE, ZIG_FN,
    HASKELL_IMPORT, HASKELL_TYPE, HASKELL_FN, HASKELL_INSTANCE, CLOJURE_REQUIRE, CLOJURE_FN, CLOJURE_PROTOCOL,
    PROTO_IMPORT, PROTO_MESSAGE_REF, PROTO_SERVICE_RPC, GRAPHQL_TYPE_REF, GRAPHQL_EXTEND, SQL_FK,
    SQL_TABLE_REF, CSS_IMPORT, LUA_REQUIRE, LUA_FN, LUA_METHOD, OPENAPI_INTERNAL_REF, OPENAPI_EXTERNAL_REF,
    ERLANG_INCLUDE, ERLANG_BEHAVIOUR, ERLANG_CALL, ELIXIR_USE, ELIXIR_ALIAS, ELIXIR_BEHAVIOUR, ELIXIR_FN,
    DART_IMPORT, DART_TYPE, DART_FN, DART_INHERITANCE, CARGO_WORKSPACE, CARGO_PATH_DEP, CARGO_ENTRY_POINT,
    OCAML_OPEN, OCAML_TYPE, OCAML_FN, OCAML_MODULE_REF, R_SOURCE, R_FN, R_S4, PERL_USE, PERL_FN, PERL_METHOD,
    PERL_INHERITANCE, NIM_IMPORT, NIM_TYPE, NIM_FN, JULIA_USING, JULIA_INCLUDE, JULIA_TYPE, JULIA_FN,
    ANSIBLE_INCLUDE, ANSIBLE_ROLE, BAZEL_DEPS, BAZEL_LOAD, BAZEL_SRCS, NIX_IMPORT, DBT_REF, DBT_SOURCE,
    DBT_MACRO, LATEX_INPUT, LATEX_PACKAGE, LATEX_BIB, PRISMA_SCHEMA, PRISMA_CLIENT,
};

// Kinds of the builders whose weights are constants of their own or come
// from the language table (the configuration builders other than
// configuration-to-code, the Python and JavaScript builders, the tags builder
// and the lexical builder): names only, no row of the weight table.
inline constexpr std::string_view BUILD_SYSTEM_REFERENCE = "build_system_reference";
inline constexpr std::string_view CICD_COMMAND = "cicd_command";
inline constexpr std::string_view CICD_MANIFEST = "cicd_manifest";
inline constexpr std::string_view DOCKER_COPY = "docker_copy";
inline constexpr std::string_view DOCKER_ENV_FILE = "docker_env_file";
inline constexpr std::string_view DOCKER_COMPOSE_BUILD = "docker_compose_build";
inline constexpr std::string_view HELM_VALUE = "helm_value";
inline constexpr std::string_view HELM_TOP_LEVEL_VALUE = "helm_top_level_value";
inline constexpr std::string_view HELM_NAMED_TEMPLATE = "helm_named_template";
inline constexpr std::string_view HELM_CHART = "helm_chart";
inline constexpr std::string_view KUBERNETES_CONFIG_MAP = "kubernetes_config_map";
inline constexpr std::string_view KUBERNETES_SECRET = "kubernetes_secret";
inline constexpr std::string_view KUBERNETES_SERVICE = "kubernetes_service";
inline constexpr std::string_view KUBERNETES_CLAIM = "kubernetes_claim";
inline constexpr std::string_view KUBERNETES_SELECTOR = "kubernetes_selector";
inline constexpr std::string_view KUBERNETES_IMAGE = "kubernetes_image";
inline constexpr std::string_view PYTHON_CALL = "python_call";
inline constexpr std::string_view PYTHON_REFERENCE = "python_reference";
inline constexpr std::string_view PYTHON_TYPE = "python_type";
inline constexpr std::string_view PYTHON_IMPORT = "python_import";
inline constexpr std::string_view JS_CALL = "js_call";
inline constexpr std::string_view JS_TYPE = "js_type";
inline constexpr std::string_view JS_IMPORT = "js_import";
inline constexpr std::string_view SHARED_TAG = "shared_tag";
inline constexpr std::string_view LEXICAL_SIMILARITY = "lexical_similarity";

// Terraform weighs its references and module sources itself.
inline constexpr std::string_view TERRAFORM_REFERENCE = "terraform_reference";
inline constexpr std::string_view TERRAFORM_MODULE_SOURCE = "terraform_module_source";

// Sized by its list, so a kind joins with one line.
inline constexpr std::array OWN_WEIGHT{
    BUILD_SYSTEM_REFERENCE, CICD_COMMAND, CICD_MANIFEST, DOCKER_COPY, DOCKER_ENV_FILE, DOCKER_COMPOSE_BUILD,
    HELM_VALUE, HELM_TOP_LEVEL_VALUE, HELM_NAMED_TEMPLATE, HELM_CHART, KUBERNETES_CONFIG_MAP,
    KUBERNETES_SECRET, KUBERNETES_SERVICE, KUBERNETES_CLAIM, KUBERNETES_SELECTOR, KUBERNETES_IMAGE,
    PYTHON_CALL, PYTHON_REFERENCE, PYTHON_TYPE, PYTHON_IMPORT, JS_CALL, JS_TYPE, JS_IMPORT,
    SHARED_TAG, LEXICAL_SIMILARITY,
    TERRAFORM_REFERENCE, TERRAFORM_MODULE_SOURCE,
};

}  // namespace vornask::edge_kind
