// What a view editor's text is taken for, before any of it reaches a server.

#include "db/view_source.hpp"

#include <gtest/gtest.h>

namespace kavrin {
namespace {

using ViewKind = ViewSource::Kind;

// Decides from the opening words of a view editor's text whether it is a bare query, a CREATE
// VIEW, an ALTER VIEW, a CREATE of something else, or none of these. Each row pairs a text with a
// dialect, because comment rules differ between servers, and with the expected kind. One
// parameterised test reads a row, classifies the text and compares; for CREATE VIEW it also checks
// whether the statement replaces an existing view and where its CREATE stands.
struct ViewSourceCase {
  const char* text;
  DbType dialect;
  ViewKind kind;
  // True for both OR REPLACE and OR ALTER. Rows of other kinds leave this and create_at at their
  // defaults, which are not compared.
  bool replaces = false;
  // Zero-based offset of the CREATE keyword in the whole text, with leading blanks and comments
  // counted. In "-- recreate it\ncreate view" the comment takes 14 characters and the newline one,
  // so it is 15; the "create" inside "recreate" must not match.
  size_t create_at = 0;
};

// Holds no state; each row runs as a test of its own, so one failing row does not hide the others.
class ViewSourceTexts : public ::testing::TestWithParam<ViewSourceCase> {};

TEST_P(ViewSourceTexts, ReadsTheOpeningWords) {
  const ViewSourceCase& c = GetParam();
  const ViewSource source = read_view_source(c.text, c.dialect);
  EXPECT_EQ(source.kind, c.kind) << c.text;
  // The two extra fields are compared for this kind alone, so the other rows make no claim about
  // them.
  if (c.kind == ViewKind::CreateView) {
    EXPECT_EQ(source.replaces, c.replaces) << c.text;
    EXPECT_EQ(source.create_at, c.create_at) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ViewSourceTexts,
    ::testing::Values(
        // Bare queries become the view's definition.
        ViewSourceCase{"SELECT a FROM t", DbType::MySQL, ViewKind::Query},
        ViewSourceCase{"  select 1", DbType::PostgreSQL, ViewKind::Query},
        ViewSourceCase{"WITH x AS (SELECT 1) SELECT * FROM x", DbType::SQLite, ViewKind::Query},
        ViewSourceCase{"VALUES (1), (2)", DbType::PostgreSQL, ViewKind::Query},
        ViewSourceCase{"(SELECT 1) UNION (SELECT 2)", DbType::MySQL, ViewKind::Query},
        ViewSourceCase{"TABLE t", DbType::PostgreSQL, ViewKind::Query},
        ViewSourceCase{"-- recreate it\n/* create */ SELECT 1", DbType::MySQL, ViewKind::Query},
        ViewSourceCase{"# a MySQL comment\nSELECT 1", DbType::MySQL, ViewKind::Query},
        ViewSourceCase{"/* outer /* inner */ still a comment */ SELECT 1", DbType::PostgreSQL, ViewKind::Query},
        // Statements that define the view, with where their CREATE stands.
        ViewSourceCase{"CREATE VIEW v AS SELECT 1", DbType::SQLite, ViewKind::CreateView, false, 0},
        ViewSourceCase{"\n  create view v as select 1", DbType::MySQL, ViewKind::CreateView, false, 3},
        ViewSourceCase{"-- recreate it\ncreate view v as select 1", DbType::MySQL, ViewKind::CreateView, false, 15},
        ViewSourceCase{"CREATE OR REPLACE VIEW \"s\".\"v\" AS\n SELECT 1;", DbType::PostgreSQL, ViewKind::CreateView,
                       true, 0},
        ViewSourceCase{
            "CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW `v` AS select 1",
            DbType::MySQL, ViewKind::CreateView, false, 0},
        ViewSourceCase{"CREATE DEFINER = 'app'@'10.0.0.1' VIEW v AS SELECT 1", DbType::MySQL, ViewKind::CreateView,
                       false, 0},
        ViewSourceCase{"CREATE DEFINER=CURRENT_USER() VIEW v AS SELECT 1", DbType::MySQL, ViewKind::CreateView, false,
                       0},
        ViewSourceCase{
            "/*!50001 CREATE ALGORITHM=UNDEFINED */ /*!50013 DEFINER=`u`@`%` */ /*!50001 VIEW `v` AS select 1 */",
            DbType::MySQL, ViewKind::CreateView, false, 9},
        ViewSourceCase{"CREATE TEMP RECURSIVE VIEW v (n) AS VALUES (1)", DbType::PostgreSQL, ViewKind::CreateView,
                       false, 0},
        ViewSourceCase{"CREATE TEMPORARY VIEW IF NOT EXISTS v AS SELECT 1", DbType::SQLite, ViewKind::CreateView, false,
                       0},
        ViewSourceCase{"CREATE OR ALTER VIEW [dbo].[v] AS SELECT 1", DbType::SQLServer, ViewKind::CreateView, true, 0},
        ViewSourceCase{"ALTER VIEW v AS SELECT 'CREATE'", DbType::MySQL, ViewKind::AlterView},
        ViewSourceCase{"ALTER SQL SECURITY INVOKER VIEW v AS SELECT 1", DbType::MySQL, ViewKind::AlterView},
        ViewSourceCase{"ALTER VIEW v RENAME TO w", DbType::PostgreSQL, ViewKind::AlterView},
        // CREATE of something else.
        ViewSourceCase{"CREATE TABLE t (a int)", DbType::MySQL, ViewKind::CreateOther},
        ViewSourceCase{"CREATE OR REPLACE TABLE t AS SELECT 1", DbType::MySQL, ViewKind::CreateOther},
        ViewSourceCase{"CREATE MATERIALIZED VIEW m AS SELECT 1", DbType::PostgreSQL, ViewKind::CreateOther},
        ViewSourceCase{"CREATE DEFINER=root PROCEDURE p() SQL SECURITY INVOKER SELECT 1", DbType::MySQL,
                       ViewKind::CreateOther},
        ViewSourceCase{"CREATE OR ALTER PROCEDURE p AS DELETE FROM t", DbType::SQLServer, ViewKind::CreateOther},
        ViewSourceCase{"CREATE VIEWS v", DbType::MySQL, ViewKind::CreateOther},
        // Anything else.
        ViewSourceCase{"DELETE FROM t", DbType::MySQL, ViewKind::Other},
        ViewSourceCase{"DROP VIEW v", DbType::PostgreSQL, ViewKind::Other},
        ViewSourceCase{"ALTER TABLE t ADD b int", DbType::MySQL, ViewKind::Other},
        ViewSourceCase{"SELEC 1", DbType::SQLite, ViewKind::Other},
        ViewSourceCase{"'SELECT 1'", DbType::MySQL, ViewKind::Other},
        ViewSourceCase{"", DbType::PostgreSQL, ViewKind::Other},
        ViewSourceCase{"  -- only a comment", DbType::MySQL, ViewKind::Other},
        ViewSourceCase{";", DbType::SQLite, ViewKind::Other},
        // MySQL's "--" starts a comment only before a blank: "--SELECT" is no comment there.
        ViewSourceCase{"--SELECT 1", DbType::MySQL, ViewKind::Other},
        ViewSourceCase{"--x\nSELECT 1", DbType::PostgreSQL, ViewKind::Query}));

}  // namespace
}  // namespace kavrin
