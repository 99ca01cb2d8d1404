// Links fragments whose identifier vocabularies overlap (TF-IDF cosine over
// rare terms), weighted from the two files' language profiles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "edges/builders.hpp"
#include "edges/weights.hpp"

namespace vornask {

struct LexicalEdgeParams {
  double similarity_threshold;  // 0.3
  std::uint64_t top_k;          // 5 out-edges per fragment
  double max_df_fraction;       // 0.15
  double min_idf;               // 2.0
  std::uint64_t max_postings;   // 100
  double reverse_factor;        // 0.5
};
const LexicalEdgeParams& lexical_edge_params();

// Chooses the stop words of a fragment's terms.
enum class LexicalFileClass : std::uint8_t { Code, Docs, Data, Legal, Generic };
LexicalFileClass lexical_file_class(std::string_view path);
std::string_view lexical_file_class_name(LexicalFileClass c);

// The 107 English stop words of prose files.
const WordSet& english_stopwords();

// The language profile of a path's extension (the default without one).
const LanguageWeights& language_weights_for_path(std::string_view path);
// Interpolates between the two files' larger floor and larger ceiling; 0
// below the similarity threshold.
double lexical_edge_weight(std::string_view a, std::string_view b, double similarity);

}  // namespace vornask
