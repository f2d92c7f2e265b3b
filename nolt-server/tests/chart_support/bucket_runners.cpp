#include <map>
#include <string>

#include "chart_support/runners.h"

namespace nolt::chart::test {

void register_bucket_runners(std::map<std::string, CaseRunner>& runners) {
  (void)runners;
}

}  // namespace nolt::chart::test
