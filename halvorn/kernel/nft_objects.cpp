#include "halvorn/kernel/nft_objects.h"

#include <libnftnl/batch.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>

namespace halvorn {

void NftnlFree::operator()(nftnl_batch* batch) const { nftnl_batch_free(batch); }
void NftnlFree::operator()(nftnl_chain* chain) const { nftnl_chain_free(chain); }
void NftnlFree::operator()(nftnl_expr* expr) const { nftnl_expr_free(expr); }
void NftnlFree::operator()(nftnl_rule* rule) const { nftnl_rule_free(rule); }
void NftnlFree::operator()(nftnl_set* set) const { nftnl_set_free(set); }
void NftnlFree::operator()(nftnl_set_elem* element) const { nftnl_set_elem_free(element); }
void NftnlFree::operator()(nftnl_table* table) const { nftnl_table_free(table); }

}  // namespace halvorn
