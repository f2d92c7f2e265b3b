// The run reads against PostgreSQL: ListProjects.
#include <gtest/gtest.h>

#include "nolt-server/src/pg/schema.h"
#include "nolt-server/src/query/run_lists.h"
#include "nolt-server/tests/pg_support.h"

namespace nolt_server::query {
namespace {

using nolt::StatusCode;
using pg::testing::PgPoolTest;

class RunReadsTest : public PgPoolTest {
 protected:
  void SetUp() override {
    PgPoolTest::SetUp();
    auto schema = block_on(pg::ensure_postgres_schema(pool()));
    ASSERT_TRUE(schema) << schema.error();
    stores_ = QueryStores{new_lifecycle_locks(), shared_pool(), nullptr};
  }

  std::vector<std::string> projects() {
    auto answer = block_on(list_projects(stores_));
    EXPECT_TRUE(answer) << answer.error().message;
    if (!answer) return {};
    return {answer->project_ids().begin(), answer->project_ids().end()};
  }

  QueryStores stores_;
};

TEST_F(RunReadsTest, ListProjectsInByteOrderWithoutTheTrash) {
  EXPECT_EQ(projects(), std::vector<std::string>{});
  run("INSERT INTO projects (project_id) VALUES ('b'), ('trash'), ('a'), ('B'), ('trash2')");
  EXPECT_EQ(projects(), (std::vector<std::string>{"B", "a", "b", "trash2"}));
}

TEST_F(RunReadsTest, ListProjectsFailures) {
  run("DROP TABLE projects CASCADE");
  auto failed = block_on(list_projects(stores_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, StatusCode::internal);
  EXPECT_TRUE(failed.error().message.starts_with("ListProjects failed: ")) << failed.error().message;

  QueryStores gone{stores_.locks, std::weak_ptr<pg::Pool>{}, nullptr};
  auto closed = block_on(list_projects(gone));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, StatusCode::unavailable);
  EXPECT_EQ(closed.error().message, "ListProjects failed: pool closed");
}

}  // namespace
}  // namespace nolt_server::query
