// The literal fuzz target's seeds: statements in the shapes the server binds and in the shapes
// that trouble a placeholder scanner, each paired with a value, plus the bytes that matter to an
// escaper (quotes, backslashes, controls, comment starters, valid and broken UTF-8).
#include <string>
#include <vector>

#include "common/testing/fuzz_driver.h"

namespace {

// The target reads the first byte as the length of the statement that follows.
std::string seed(const std::string& statement, const std::string& value) {
  return static_cast<char>(statement.size()) + statement + value;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> statements = {
      "SELECT count() FROM t WHERE project_id = ? AND run_id IN (?, ?)",
      "INSERT INTO t (a, b) VALUES (?, ?)",
      "SELECT ? FROM t WHERE a = '?' AND b = \"?\" AND c = `?`",
      "SELECT 'it''s ?', ?",
      "SELECT 'back\\' ?', ?",
      "x -? AND y = -?",
      "LIMIT 1?",
      "SELECT ?'x'",
      "SELECT t.?, ?.5",
      "-- it's ?\nSELECT ?",
      "SELECT /* ' */ '?'",
      "SELECT ? /* ? */",
      "SELECT {p:String}, ?",
      "?",
      "",
  };
  const std::vector<std::string> values = {
      "",
      "plain",
      "it's",
      "back\\slash",
      "\\'",
      "a\nb\tc\rd",
      std::string("nul\0x", 5),
      "\x01\x1f\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "\xff\xc3",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "?' OR 1=1 -- ",
      "*/ ? /*",
      "\xe2\x82",
  };
  nolt::testing::FuzzCorpus corpus;
  for (const std::string& s : statements) {
    for (const std::string& v : values) corpus.seeds.push_back(seed(s, v));
  }
  corpus.dictionary = {"?",
                       "'",
                       "''",
                       "\"",
                       "`",
                       "\\",
                       "\\'",
                       "--",
                       "/*",
                       "*/",
                       "\n",
                       "-",
                       ".",
                       "1",
                       "x",
                       "{",
                       "}",
                       std::string(1, '\0'),
                       "\xff",
                       "\xc3",
                       "\xa9",
                       "\xe2\x82\xac",
                       "\xed\xa0\x80",
                       " "};
  return nolt::testing::run_fuzz_corpus(argc, argv, std::move(corpus));
}
