// Owners of libnftnl's objects: each object built for a message belongs to
// one `NftnlPtr`, made where it is allocated and freed when that owner goes.
// A function handed a raw pointer only reads it or builds a message from it;
// it never frees it. Where libnftnl itself takes an object over (an
// expression added to a rule, an element added to a set) the owner lets go
// of it with `release()` at that call and nowhere else.
#pragma once

#include <memory>

struct nftnl_batch;
struct nftnl_chain;
struct nftnl_expr;
struct nftnl_rule;
struct nftnl_set;
struct nftnl_set_elem;
struct nftnl_table;

namespace halvorn {

// libnftnl's own free function for each kind of object.
struct NftnlFree {
    void operator()(nftnl_batch* batch) const;
    void operator()(nftnl_chain* chain) const;
    void operator()(nftnl_expr* expr) const;
    void operator()(nftnl_rule* rule) const;
    void operator()(nftnl_set* set) const;
    void operator()(nftnl_set_elem* element) const;
    void operator()(nftnl_table* table) const;
};

template <typename Object>
using NftnlPtr = std::unique_ptr<Object, NftnlFree>;

using NftBatch = NftnlPtr<nftnl_batch>;
using NftChain = NftnlPtr<nftnl_chain>;
using NftExpr = NftnlPtr<nftnl_expr>;
using NftRule = NftnlPtr<nftnl_rule>;
using NftSet = NftnlPtr<nftnl_set>;
using NftSetElem = NftnlPtr<nftnl_set_elem>;
using NftTable = NftnlPtr<nftnl_table>;

}  // namespace halvorn
