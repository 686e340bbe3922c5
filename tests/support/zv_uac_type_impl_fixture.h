/*
 * zv_uac_type_impl_fixture.h - an indexed XML document built from text, for
 * tests of the option value types.
 */
#ifndef ZV_UAC_TYPE_IMPL_FIXTURE_H
#define ZV_UAC_TYPE_IMPL_FIXTURE_H

#include <gtest/gtest.h>

#include <string.h>

#include "uac_document.h"
#include "uac_search.h"
#include "uac_warning.h"
#include "zv_uac_memory_heap.h"

/* Parses |xml| (a document text), indexes it and frees everything on destruction. */
class ZvUacXmlDoc {
public:
    explicit ZvUacXmlDoc(const char *xml) {
        parse_xml_initialize();
        EXPECT_EQ(0, parse_xml_load_xml_file_ex(xml, nullptr, &doc_)) << xml;
        root_ = doc_ ? uacDocGetRootElement(doc_) : nullptr;
        EXPECT_EQ(0, memory_heap_create(&arena_, nullptr, nullptr));
        if (root_) {
            EXPECT_EQ(0, parse_xml_decorate_tree(root_, nullptr, arena_));
        }
    }
    ~ZvUacXmlDoc() {
        if (root_)
            parse_xml_undecorate_tree(root_);
        memory_heap_release(&arena_);
        if (doc_)
            uacFreeDoc(doc_);
        parse_xml_deinitialize();
    }
    ZvUacXmlDoc(const ZvUacXmlDoc &) = delete;
    ZvUacXmlDoc &operator=(const ZvUacXmlDoc &) = delete;

    xmlNodePtr root() const { return root_; }

    /* The first child element of the root named |name|, or NULL. */
    xmlNodePtr child(const char *name) const {
        for (xmlNodePtr c = root_ ? root_->children : nullptr; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE && strcmp((const char *)c->name, name) == 0)
                return c;
        return nullptr;
    }

private:
    xmlDocPtr doc_ = nullptr;
    memory_heap_t *arena_ = nullptr;
    xmlNodePtr root_ = nullptr;
};

/* Owns a warning list for one test. */
struct ZvUacWarnings {
    zv_uac_warning_t *list = nullptr;
    ~ZvUacWarnings() { zv_uac_release_warning(&list); }
    int count() const {
        int n = 0;
        for (const zv_uac_warning_t *w = list; w; w = w->next)
            ++n;
        return n;
    }
    const char *newest() const { return list ? list->text : ""; }
};

#endif /* ZV_UAC_TYPE_IMPL_FIXTURE_H */
