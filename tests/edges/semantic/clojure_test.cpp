/*
 * Checks how Clojure files get linked. ns_requires and def_names pick required names and
 * definitions out of the text, and the builder joins a file to the namespaces it requires or
 * imports (0.65) and to the functions it calls (0.6), with 0.4 of that going back. The build cases
 * run for each path form, and edge_table strips the root so that one expected table fits them all.
 * Discovery reads changed files from a temporary tree and matches their requires against candidate
 * paths.
 */
#include "edges/semantic/clojure.hpp"

#include <gtest/gtest.h>

#include "support/edge_fixtures.hpp"
#include "support/language_edges.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::edge_table;
using testing::kPathForms;
using testing::kTestRoot;
using testing::make_fragment;
using Table = std::map<std::string, double>;

TEST(ClojureNames, NamespaceVectorsAndDefinitions) {
  // The first vector of a :require is read and the second, my.app.util, is not. A dotted name also
  // brings its last segment, "db" here.
  EXPECT_EQ(clojure::ns_requires("(ns my.app.core\n  (:require [my.app.db :as db] [my.app.util :as u]))\n"),
            (StringSet{"my.app.db", "db"}));
  // Words inside the vector are collected without regard to their role, so the option "refer" and
  // the referred "join" both appear as names.
  EXPECT_EQ(clojure::ns_requires("(:require [clojure.string :refer [join]])"),
            (StringSet{"clojure.string", "string", "refer", "join"}));
  // Names outside square brackets are not seen, be they bare or in a parenthesised list.
  EXPECT_TRUE(clojure::ns_requires("(:require my.app.db)\n(:import (java.util Date))\n").empty());
  // Unlike :require, the :import and :use forms add no last segment: neither "util" nor "lib" is
  // in the set.
  EXPECT_EQ(clojure::ns_requires("(:import [java.util Date UUID])\n(:use [my.lib])\n"),
            (StringSet{"java.util", "Date", "UUID", "my.lib"}));
  // A definition may be indented, and defn-, defmethod and defprotocol count. The def with
  // metadata and the deftest do not.
  EXPECT_EQ(clojure::def_names("(def ^:private cache-size 1)\n(deftest parse-test)\n  (defn- tidy [] 1)\n"
                               "(defmethod area :circle [s])\n(defprotocol Shape (area [s]))\n"),
            (StringSet{"tidy", "area", "Shape"}));
}

TEST(ClojureBuild, NothingWithoutClojureFiles) {
  // The content is valid Clojure with a require; the .bb extension is what excludes it.
  EXPECT_TRUE(
      ClojureEdgeBuilder{}.build(std::vector<Fragment>{make_fragment("tool.bb", 1, 1, "(ns a (:require [b]))\n")}, "")
          .empty());
}

TEST(ClojureBuild, RequiresCallsAndIdentifiers) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    const std::vector<Fragment> fs = {
        make_fragment(p + "src/my/app/db.clj", 1, 3, "(ns my.app.db)\n(defn parse-config [path] path)\n"),
        make_fragment(p + "src/other/db.CLJ", 1, 1, "(ns other.db)\n"),
        make_fragment(p + "src/my/app/core.cljs", 1, 4,
                      "(ns my.app.core\n  (:require [my.app.db :as db]))\n(cfg/parse-config \"x.edn\")\n(map inc xs)\n"),
        make_fragment(p + "src/my/app/view.cljc", 1, 2, "(defn render [x] x)\n"),
        make_fragment(p + "src/my/app/page.clj", 1, 2, "(ns my.app.page (:import [java.util Date]))\n(render 1)\n"),
        make_fragment(p + "src/java/util/Date", 1, 1, "class Date {}\n"),
        make_fragment(p + "src/my/app/map.clj", 1, 1, "(defn map [f] f)\n"),
    };
    // core.cljs both requires my.app.db and calls parse-config from it, and the pair keeps the
    // larger 0.65. Its call to map gives no edge, although map.clj defines a function of that
    // name. The extensions are matched without regard to case, as db.CLJ shows.
    const Table expected = {
        // Only the last segment "db" is looked up: both db namespaces.
        {"src/my/app/core.cljs:1 -> src/my/app/db.clj:1", 0.65},
        {"src/my/app/db.clj:1 -> src/my/app/core.cljs:1", 0.26},
        {"src/my/app/core.cljs:1 -> src/other/db.CLJ:1", 0.65},
        {"src/other/db.CLJ:1 -> src/my/app/core.cljs:1", 0.26},
        {"src/my/app/page.clj:1 -> src/my/app/view.cljc:1", 0.6},
        {"src/my/app/view.cljc:1 -> src/my/app/page.clj:1", 0.24},
        // No namespace "date": the import word names the file.
        {"src/my/app/page.clj:1 -> src/java/util/Date:1", 0.65},
        {"src/java/util/Date:1 -> src/my/app/page.clj:1", 0.26},
    };
    EXPECT_EQ(edge_table(ClojureEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
    // The qualified call reaches parse-config, which no identifier token spells.

    const std::vector<Fragment> call_only = {fs[0], make_fragment(p + "src/x.clj", 1, 1, "(cfg/parse-config \"x.edn\")\n")};
    // With the require gone, the call stands alone and its own weight of 0.6 becomes visible.
    EXPECT_EQ(edge_table(ClojureEdgeBuilder{}.build(call_only, kTestRoot), kTestRoot),
              (Table{{"src/x.clj:1 -> src/my/app/db.clj:1", 0.6}, {"src/my/app/db.clj:1 -> src/x.clj:1", 0.24}}));
  }
}

TEST(ClojureDiscovery, NamespaceNames) {
  testing::TempDir dir;
  dir.write("src/a.cljs", "(ns a (:require [my.app.db :as db]))\n");
  dir.write("src/b.cljs", "(ns b (:require [my.app.db]))\n");
  const std::vector<std::string> candidates = {"src/my/app/db.clj", "src/my.app.db.clj", "src/other.clj"};
  // Discovery matches the full dotted name against the file name, so src/my/app/db.clj is not
  // returned here, though the builder links such a file by its last segment. Two changed files
  // require the same namespace, yet the candidate appears once.
  EXPECT_EQ(ClojureEdgeBuilder{}.discover_related_files({"src/a.cljs", "src/b.cljs"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"src/my.app.db.clj"}));
}

}  // namespace
}  // namespace vornask
