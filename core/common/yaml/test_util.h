// Helpers of the YAML tree's tests.
#pragma once

#include "tests/support/source_path.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veltrane::yaml::testutil {

// The rows of tests/vectors/yaml_plain_scalars.txt, the table both readings
// of the tree are checked against, split at its tabs: kind (null, bool, int,
// float, text), the scalar as written, and for bool/int/float its value.
// A missing file or a row of fewer than two columns is a test failure.
inline std::vector<std::vector<std::string>> PlainScalarRows() {
  std::string here = testsupport::SourcePath(__FILE__);
  std::ifstream in(here.substr(0, here.rfind("/core/common/yaml/")) + "/tests/vectors/yaml_plain_scalars.txt");
  std::vector<std::vector<std::string>> rows;
  if (!in) {
    ADD_FAILURE() << "tests/vectors/yaml_plain_scalars.txt";
    return rows;
  }
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
    if (cols.size() < 2) {
      ADD_FAILURE() << line;
      continue;
    }
    rows.push_back(std::move(cols));
  }
  return rows;
}

}  // namespace veltrane::yaml::testutil
