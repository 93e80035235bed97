/*
 * Checks that RowList tells its views no more than needed when one set of rows replaces another.
 * Each case fills a list, starts listening to its signals, assigns the second set and compares the
 * signals heard, in order, with the expected ones. The final contents are then read back through
 * both row() and data(), so a right set of signals over wrong rows fails too.
 */
#include "Model/RowList.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::testing {
namespace {

// Rows as "key=value" texts, so a table can show them in one line.
QList<QVariantList> rows(const std::vector<std::string>& texts) {
    QList<QVariantList> out;
    for (const auto& text : texts) {
        // Splits at the first '=', so "b=" gives key b with an empty value. A text needs its '=':
        // without one, the whole text would become both key and value.
        auto at = text.find('=');
        out.push_back({QString::fromStdString(text.substr(0, at)), QString::fromStdString(text.substr(at + 1))});
    }
    return out;
}

struct Change {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
    // What the views hear, in order; a row that stays is never removed and inserted again.
    std::vector<std::string> heard;
};

class RowListChange : public ::testing::TestWithParam<Change> {};

TEST_P(RowListChange, AnnouncesOnlyWhatChanged) {
    const Change& change = GetParam();
    RowList list({"key", "value"});
    // Done before the connections are made, so the inserts that fill the list are not recorded.
    list.assign(rows(change.before));
    std::vector<std::string> heard;
    QObject::connect(&list, &QAbstractItemModel::modelReset, [&] { heard.push_back("reset"); });
    QObject::connect(&list, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) { heard.push_back("insert " + std::to_string(first) + "-" + std::to_string(last)); });
    QObject::connect(&list, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int first, int last) { heard.push_back("remove " + std::to_string(first) + "-" + std::to_string(last)); });
    // `to` is numbered as before the move; for a row moving up, as here, that is also where it
    // ends.
    QObject::connect(&list, &QAbstractItemModel::rowsMoved, [&](const QModelIndex&, int from, int, const QModelIndex&, int to) {
        heard.push_back("move " + std::to_string(from) + ">" + std::to_string(to));
    });
    QObject::connect(&list, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& first, const QModelIndex&, const QList<int>& roles) {
                         std::string names;
                         // Role names are joined without a separator, which reads well while
                         // "value" is the only role that changes.
                         for (int role : roles) names += list.roleNames().value(role).toStdString();
                         heard.push_back("change " + std::to_string(first.row()) + " " + names);
                     });
    list.assign(rows(change.after));
    EXPECT_EQ(heard, change.heard);
    ASSERT_EQ(list.count(), static_cast<int>(change.after.size()));
    auto expected = rows(change.after);
    for (int i = 0; i < list.count(); ++i) {
        EXPECT_EQ(list.row(i)["key"], expected[i][0]) << i;
        EXPECT_EQ(list.row(i)["value"], expected[i][1]) << i;
        // The second role, "value": the numbers start at Qt::UserRole + 1 with the key.
        EXPECT_EQ(list.data(list.index(i), Qt::UserRole + 2), expected[i][1]) << i;
    }
}

// In Replaced, b goes in at 0 and pushes a to 1, hence "remove 1-1". In LastMovedFirst, moving c
// to the front already puts a and b in place, so one move is enough. In RepeatedKeys, each row
// meets its own key at its own position, so only the second value is announced.
INSTANTIATE_TEST_SUITE_P(
    Rows, RowListChange,
    ::testing::Values(
        Change{"Unchanged", {"a=1", "b=2"}, {"a=1", "b=2"}, {}},
        Change{"OneValue", {"a=chosen", "b=", "c="}, {"a=", "b=chosen", "c="}, {"change 0 value", "change 1 value"}},
        Change{"Appended", {"a=1"}, {"a=1", "b=2"}, {"insert 1-1"}},
        Change{"FromNothing", {}, {"a=1", "b=2"}, {"insert 0-0", "insert 1-1"}},
        Change{"MiddleRemoved", {"a=1", "b=2", "c=3"}, {"a=1", "c=3"}, {"move 2>1", "remove 2-2"}},
        Change{"Emptied", {"a=1", "b=2"}, {}, {"remove 0-1"}},
        Change{"LastMovedFirst", {"a=1", "b=2", "c=3"}, {"c=3", "a=1", "b=2"}, {"move 2>0"}},
        Change{"Replaced", {"a=1"}, {"b=2"}, {"insert 0-0", "remove 1-1"}},
        Change{"RepeatedKeys", {"a=1", "a=2"}, {"a=1", "a=3"}, {"change 1 value"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::testing
