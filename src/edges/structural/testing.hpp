// The builder that links tests to the code they test (declared with the others
// in edges/builders.hpp), by the test-path rules of lang/test_paths.hpp.
#pragma once

#include "edges/builders.hpp"
#include "lang/test_paths.hpp"
