// The widths of the rule list's columns (CRuleListCtrl), from the list's
// font and the texts its rows hold. Each column holds its whole title and
// the widest text it shows: never less than the widest text of its kind (a
// five-digit rule number, a range of two five-digit ports, six-digit counts
// beside their mark), and more where a row holds a wider one (a larger rule
// number, a target address before the ports, a number beside its shadow
// mark, a number with the rule's name after it, up to 20 of its characters,
// the direction beside the mark of a rule with sources or an interface). The Translate to Port(s)
// column grows up to the width of
// "[2001:db8:ffff:ffff::ffff] : 65535 - 65535": a longer text there is cut in
// its middle and shows whole as a tip.
//
// User-interface thread only.
#pragma once

class QTableView;

namespace kestrun::ui {

// Sets the width of every column of list, whose model is a RuleListModel;
// whether any width changed.
bool fitRuleColumns(QTableView& list);

}  // namespace kestrun::ui
