/*
 * zv_tagscan.cpp - first-start-tag attribute scanner.
 */
#include "zv_tagscan.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "zv_log.h"

namespace {

// An empty path counts as no path, so a source with path "" and a text is scanned as text. Init,
// the reader and the error messages all choose file or text through this one test, which keeps
// them in agreement.
bool has_path(const zv_conf_t *conf) {
    return conf->path && conf->path[0];
}

bool is_blank(int b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\r';
}

// Hands out the source's bytes one at a time. A file is read in blocks:
// the scan is byte-wise, the system calls need not be.
class Reader {
public:
    // The choice between file and text is made once here, so the path must not change between
    // empty and set while a scan runs.
    explicit Reader(zv_conf_t *conf) : conf_(conf), file_(has_path(conf)) {}

    // Moves back to the start of the source.
    int rewind() {
        // Dropping the buffered block matters as much as the seek: otherwise bytes read before the
        // rewind would still be handed out first.
        have_ = at_ = 0;
        if (!file_) {
            conf_->pos = 0;
            return 0;
        }
        return zv_file_seek(&conf_->file, 0, SEEK_SET);
    }

    // Stores the next byte in |*byte|, or -1 at the end of the input.
    int next(int *byte) {
        // Bytes leave here as unsigned values 0 to 255, so a byte such as 0xFF cannot be mistaken
        // for the -1 that marks the end. For a text, the position advanced is the one in the
        // caller's source.
        if (!file_) {
            if (conf_->pos >= conf_->len) {
                *byte = -1;
                return 0;
            }
            *byte = (unsigned char)conf_->text[conf_->pos++];
            return 0;
        }
        if (at_ == have_) {
            size_t n = 0;
            int rc;
            // A read interrupted by a signal is simply repeated; any other error ends the scan
            // with that code.
            do
                rc = zv_file_read(&conf_->file, block_, sizeof block_, &n);
            while (rc == EINTR);
            if (rc != 0)
                return rc;
            // A successful read of no bytes is the end of the file. The two indexes stay equal, so
            // another call would try to read again.
            if (n == 0) {
                *byte = -1;
                return 0;
            }
            have_ = n;
            at_ = 0;
        }
        *byte = (unsigned char)block_[at_++];
        return 0;
    }

private:
    zv_conf_t *conf_;
    bool file_;
    size_t have_ = 0;
    size_t at_ = 0;
    char block_[4096];
};

// The text gathered for one attribute name or value.
class Gathered {
public:
    // Appends |b|; false when the text would exceed the limit.
    bool add(int b) {
        // The check comes before the store: with 10238 bytes held, one more is accepted, giving
        // 10239 and a terminator at index 10239, still inside the array. The next byte is refused.
        if (len_ >= ZV_CONF_ATTR_MAX)
            return false;
        text_[len_++] = (char)b;
        text_[len_] = '\0';
        return true;
    }
    void clear() {
        len_ = 0;
        text_[0] = '\0';
    }
    size_t len() const { return len_; }
    const char *text() const { return text_; }

    // A heap copy of the text, or NULL when memory runs out.
    char *dup() const {
        char *copy = (char *)malloc(len_ + 1);
        if (copy)
            memcpy(copy, text_, len_ + 1);
        return copy;
    }

private:
    size_t len_ = 0;
    char text_[ZV_CONF_ATTR_MAX + 2] = "";
};

const char kCommentOpen[] = "!--"; // after the '<'
const char kCommentClose[] = "-->";

class Scanner {
public:
    // The tag text is borrowed and must outlive the scanner. The tail pointer starts at the node's
    // own list head, so the first attribute needs no special case.
    Scanner(zv_conf_t *conf, const char *tag, zv_conf_node_t *node)
        : conf_(conf), tag_(tag), taglen_(strlen(tag)), tail_(&node->attr) {}
    // A name is still held here when the scan stopped between a name and the end of its value.
    ~Scanner() { free(name_); }
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;

    // 0 when the tag was found (its attributes are in the node), else the error.
    int run() {
        Reader reader(conf_);
        int rc = reader.rewind();
        if (rc != 0)
            return rc;
        for (;;) {
            int b;
            rc = reader.next(&b);
            if (rc != 0)
                return rc;
            if (b < 0) {
                // Input that ends inside a comment or inside the wanted tag also lands here.
                // Attributes already linked stay in the node for the caller to free.
                not_found();
                return EXMLPARSER;
            }
            rc = step(b);
            if (rc != kGoOn)
                return rc;
        }
    }

private:
    // Must differ from 0, which means the tag is complete, and from every error code, because
    // run() stops on anything else.
    static constexpr int kGoOn = -1;

    // A '<' leads from Outside to Opened, which goes on to Comment or Attributes or falls back to
    // Outside. Comment returns to Outside; Attributes has no way back and ends the scan with
    // success or an error.
    enum class State { Outside, Opened, Comment, Attributes };

    int step(int b) {
        switch (state_) {
        case State::Outside:
            if (b == '<')
                open();
            return kGoOn;
        case State::Opened:
            return opened(b);
        case State::Comment:
            // A byte that breaks "-->" restarts the match without counting
            // itself, so the malformed '--->' does not close a comment.
            if (b == kCommentClose[close_match_])
                ++close_match_;
            else
                close_match_ = 0;
            if (close_match_ == 3) {
                // The next byte may already start a tag: nothing is skipped.
                state_ = State::Outside;
            }
            return kGoOn;
        case State::Attributes:
            return attribute_byte(b);
        }
        return kGoOn;
    }

    void open() {
        state_ = State::Opened;
        matched_ = 0;
        tag_ok_ = true;
        comment_ok_ = true;
    }

    // Tests the bytes after '<' against the tag name and the comment opener in parallel, with one
    // shared counter. The name counts only once the byte after it is seen: for tag "name", the 'x'
    // of '<namex' arrives with four bytes matched and rejects it.
    int opened(int b) {
        if (tag_ok_ && matched_ == taglen_) {
            if (is_blank(b) || b == '/') {
                // A '/' begins '<name/>': an empty tag whose '/' is then
                // dropped with the unfinished attribute.
                state_ = State::Attributes;
                if (b == '/')
                    gathered_.add(b);
                return kGoOn;
            }
            if (b == '>')
                return 0;
            tag_ok_ = false;
        }
        // The length tests come before the indexing and keep both lookups in bounds. The cast lets
        // name bytes above 127 equal the reader's unsigned ones.
        tag_ok_ = tag_ok_ && matched_ < taglen_ && (unsigned char)tag_[matched_] == b;
        comment_ok_ = comment_ok_ && matched_ < 3 && kCommentOpen[matched_] == b;
        ++matched_;
        if (comment_ok_ && matched_ == 3) {
            // Entered at once, so that '<!---->' closes on its own '-->'.
            state_ = State::Comment;
            close_match_ = 0;
            return kGoOn;
        }
        // Both candidates have failed, as for '</name>', where the '/' fits neither.
        if (!tag_ok_ && !comment_ok_) {
            state_ = State::Outside;
            // '<<name': the second '<' opens the tag.
            if (b == '<')
                open();
        }
        return kGoOn;
    }

    int attribute_byte(int b) {
        // Must be tested first, so that blanks, '>' and '=' between quotes are kept as value text.
        if (in_value_) {
            if (b != '"')
                return gather(b);
            return finish_attribute();
        }
        if (is_blank(b))
            return kGoOn;
        if (b == '>')
            return 0;
        // A held name doubles as the mark that '=' has been seen, so only the first '=' ends the
        // name.
        if (b == '=' && !name_) {
            if (gathered_.len() == 0) {
                if (has_path(conf_))
                    zv_err("Error parsing %s", conf_->path);
                else
                    zv_err("Error parsing supplied XML buffer");
                return EXMLPARSER;
            }
            name_ = gathered_.dup();
            if (!name_)
                return ENOMEM;
            gathered_.clear();
            return kGoOn;
        }
        if (b == '"') {
            if (!name_) {
                if (has_path(conf_))
                    zv_log("Error parsing %s near %s", conf_->path, gathered_.text());
                else
                    zv_err("Error parsing supplied XML buffer near %s", gathered_.text());
                return EXMLPARSER;
            }
            in_value_ = true;
            return kGoOn;
        }
        return gather(b);
    }

    int gather(int b) {
        if (gathered_.add(b))
            return kGoOn;
        zv_err("Configuration attribute exceeds allowed length");
        return EBUFFER;
    }

    int finish_attribute() {
        // Both allocations are tried before either is checked, so one branch handles each failure.
        // The name stays with the scanner, whose destructor frees it.
        zv_conf_attr_t *attr = (zv_conf_attr_t *)calloc(1, sizeof *attr);
        char *value = gathered_.dup();
        if (!attr || !value) {
            free(attr);
            free(value);
            return ENOMEM;
        }
        // Ownership of the name passes to the attribute. Clearing the scanner's pointer prevents a
        // second free and lets the next '=' end a new name.
        attr->name = name_;
        attr->value = value;
        name_ = nullptr;
        *tail_ = attr;
        // Appending at the tail keeps document order, and the zeroed allocation already ends the
        // list with NULL.
        tail_ = &attr->next;
        in_value_ = false;
        gathered_.clear();
        return kGoOn;
    }

    void not_found() {
        if (zv_dbg_level() < 2)
            return;
        if (has_path(conf_))
            zv_dbg("Tag not found in conf file %s", conf_->path);
        else
            zv_dbg("Tag not found in supplied XML buffer");
    }

    zv_conf_t *conf_;
    const char *tag_;
    size_t taglen_;
    zv_conf_attr_t **tail_;

    State state_ = State::Outside;
    size_t matched_ = 0; // bytes matched after the '<'
    bool tag_ok_ = false;
    bool comment_ok_ = false;
    int close_match_ = 0; // bytes of "-->" matched

    char *name_ = nullptr; // name of the attribute being built
    bool in_value_ = false;
    Gathered gathered_;
};

} // namespace

int zv_conf_init(zv_conf_t *conf) {
    ZV_ASSERT_ARG(conf);
    if (!conf)
        return EINVAL;
    conf->file.fd = -1;
    if (has_path(conf)) {
        zv_dbg("Opening conf file %s", conf->path);
        int rc = zv_file_openread(conf->path, &conf->file);
        if (rc != 0) {
            if (zv_dbg_level() >= 1)
                zv_dbg("Error opening conf file %s: %d", conf->path, rc);
            return rc;
        }
        return 0;
    }
    if (conf->text) {
        conf->pos = 0;
        // The length is measured only here, and a rewind resets just the position, so a text
        // replaced or shortened later needs another init.
        conf->len = strlen(conf->text);
    }
    return 0;
}

int zv_conf_cleanup(zv_conf_t *conf) {
    ZV_ASSERT_ARG(conf);
    if (!conf)
        return EINVAL;
    if (!zv_file_valid(&conf->file))
        return 0;
    zv_dbg("Closing conf file %s", conf->path ? conf->path : "");
    int rc = zv_file_close(&conf->file);
    if (rc != 0)
        zv_log("Error closing conf file %d", rc);
    return rc;
}

int zv_conf_getnodeattr(zv_conf_t *conf, const char *tag, zv_conf_node_t **node) {
    ZV_ASSERT_ARG(node);
    if (!node)
        return EINVAL;
    *node = nullptr;
    ZV_ASSERT_ARG(conf && tag && tag[0]);
    if (!conf || !tag || !tag[0])
        return EINVAL;
    if (!has_path(conf) && !conf->text)
        return EINVAL;

    if (zv_dbg_level() >= 2) {
        if (has_path(conf))
            zv_dbg("Getting node with tag %s from conf file %s", tag, conf->path);
        else
            zv_dbg("Getting node with tag %s from supplied XML buffer", tag);
    }

    zv_conf_node_t *result = (zv_conf_node_t *)calloc(1, sizeof *result);
    if (!result)
        return ENOMEM;
    result->name = strdup(tag);
    if (!result->name) {
        free(result);
        return ENOMEM;
    }

    // The scanner (about 10 KiB of gathering buffer) lives on the heap.
    Scanner *scanner = new (std::nothrow) Scanner(conf, tag, result);
    if (!scanner) {
        zv_conf_releasenode(result);
        return ENOMEM;
    }
    int rc = scanner->run();
    // This frees any half-read name; the node and its linked attributes are untouched.
    delete scanner;
    // A tag that breaks after some good attributes yields nothing: the partial list is freed with
    // the node.
    if (rc != 0) {
        zv_conf_releasenode(result);
        return rc;
    }
    *node = result;
    return 0;
}

void zv_conf_releasenode(zv_conf_node_t *node) {
    if (!node)
        return;
    zv_conf_attr_t *attr = node->attr;
    while (attr) {
        // The link must be read before its attribute is freed.
        zv_conf_attr_t *next = attr->next;
        free(attr->name);
        free(attr->value);
        free(attr);
        attr = next;
    }
    free(node->name);
    free(node);
}
