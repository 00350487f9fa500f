/* Search criteria: a recursive-descent parser into a small node tree and
 * its evaluation against one candidate. */
#define _GNU_SOURCE
#include "UPnPSearchCriteria.h"

#include <stdlib.h>
#include <string.h>

/* Turns criteria text into nodes taken from one preallocated array, then folds them against an
   item into a match or no match. search_criteria_parse copies the text and calls parse_chain,
   which descends through three operator levels while the parser struct carries the position and
   the count of open parentheses. Text nodes point into that copy, so search_criteria_free releases
   both together. search_criteria_match walks the tree through evaluate and apply without changing
   it, so one parsed criteria can serve many items; cd_search_match parses, matches and frees for a
   single item. */
#define CLASS_CONTAINER "object.container.storageFolder"
#define CLASS_ITEM "object.item.videoItem"
#define DERIVED_MAX_PARTS 8

enum { N_BOOL, N_TEXT, N_CLASS, N_TITLE, N_CHAIN };
enum { V_BOOL, V_TEXT, V_INT };

/* The values index the operators table and are stored in crit_node.op. A new operator needs an
   entry in both, ahead of any operator of its level whose text is a prefix of its own. */
enum {
    OP_CONTAINS,
    OP_DOES_NOT_CONTAIN,
    OP_DERIVED_FROM,
    OP_EQUAL,
    OP_NOT_EQUAL,
    OP_LESS_EQUAL,
    OP_GREATER_EQUAL,
    OP_LESS,
    OP_GREATER,
    OP_EXISTS,
    OP_AND,
    OP_OR,
};

/* In the order they are tried: "<=" and ">=" before "<" and ">". */
static const struct {
    const char *text;
    /* Binding strength: 2 is applied first and 0 last. In dc:title contains "a" and true or false,
       the order is contains, then and, then or. */
    int level;
} operators[] = {
    [OP_CONTAINS] = {"contains", 2},
    [OP_DOES_NOT_CONTAIN] = {"doesNotContain", 2},
    [OP_DERIVED_FROM] = {"derivedfrom", 2},
    [OP_EQUAL] = {"=", 2},
    [OP_NOT_EQUAL] = {"!=", 2},
    [OP_LESS_EQUAL] = {"<=", 2},
    [OP_GREATER_EQUAL] = {">=", 2},
    [OP_LESS] = {"<", 2},
    [OP_GREATER] = {">", 2},
    [OP_EXISTS] = {"exists", 2},
    [OP_AND] = {"and", 1},
    [OP_OR] = {"or", 0},
};
#define OPERATOR_COUNT ((int)(sizeof(operators) / sizeof(operators[0])))

typedef struct crit_node {
    int type;
    int value;        /* N_BOOL */
    const char *text; /* N_TEXT: into the criteria copy */
    size_t length;
    struct crit_node *first; /* N_CHAIN: the operands */
    struct crit_node *next;  /* the next operand of the chain */
    /* Read only from the second operand of a chain on; a first operand keeps the 0 set by
       new_node. */
    int op;                  /* joins this operand to the value before it */
} crit_node;

struct search_criteria_t {
    char *text;
    /* One block handed out in order by new_node. It must not be moved or resized, since nodes link
       to each other by pointer. */
    crit_node *nodes;
    size_t used;
    size_t capacity;
    crit_node *top;
};

typedef struct crit_value {
    int kind;
    int value;
    const char *text;
    size_t length;
} crit_value;

typedef struct parser {
    search_criteria_t *criteria;
    const char *s;
    size_t pos;
    size_t len;
    int depth;
} parser;

/* Returns null when the block is used up, which fails the whole parse. Zeroing matters because the
   block comes from malloc: a null next is what ends a chain. */
static crit_node *new_node(parser *p, int type)
{
    if (p->criteria->used == p->criteria->capacity)
        return NULL;
    crit_node *n = &p->criteria->nodes[p->criteria->used++];
    memset(n, 0, sizeof(*n));
    n->type = type;
    return n;
}

static void skip_blanks(parser *p)
{
    while (p->pos < p->len && p->s[p->pos] == ' ')
        p->pos++;
}

static int starts(const parser *p, const char *word)
{
    size_t n = strlen(word);
    /* pos never passes len, so the unsigned subtraction cannot wrap, and testing the length first
       keeps memcmp inside the text. */
    return p->len - p->pos >= n && memcmp(p->s + p->pos, word, n) == 0;
}

/* Skips blanks even when no operator follows. */
static int read_operator(parser *p, int level)
{
    skip_blanks(p);
    for (int op = 0; op < OPERATOR_COUNT; op++) {
        if (operators[op].level == level && starts(p, operators[op].text)) {
            p->pos += strlen(operators[op].text);
            return op;
        }
    }
    return -1;
}

static crit_node *parse_literal(parser *p)
{
    skip_blanks(p);
    static const struct {
        const char *word;
        int type;
        int value;
    } words[] = {
        {"true", N_BOOL, 1}, {"false", N_BOOL, 0}, {"upnp:class", N_CLASS, 0}, {"dc:title", N_TITLE, 0},
    };
    for (size_t i = 0; i < sizeof(words) / sizeof(words[0]); i++) {
        if (starts(p, words[i].word)) {
            crit_node *n = new_node(p, words[i].type);
            if (n) {
                n->value = words[i].value;
                p->pos += strlen(words[i].word);
            }
            return n;
        }
    }
    if (p->pos >= p->len || p->s[p->pos] != '"')
        return NULL;
    const char *open = p->s + p->pos + 1;
    /* The text runs to the next quote and no escape is recognised, so a quoted text cannot itself
       hold a quote. A missing closing quote fails the parse. */
    const char *close = memchr(open, '"', p->len - p->pos - 1);
    if (!close)
        return NULL;
    crit_node *n = new_node(p, N_TEXT);
    if (n) {
        n->text = open;
        n->length = (size_t)(close - open);
        p->pos = (size_t)(close - p->s) + 1;
    }
    return n;
}

static crit_node *parse_chain(parser *p, int level);

static crit_node *parse_primary(parser *p)
{
    if (p->pos >= p->len)
        return NULL;
    skip_blanks(p);
    if (p->pos < p->len && p->s[p->pos] == '(') {
        /* Bounds the recursion: 32 nested parentheses parse, the 33rd does not. Failing leaves
           depth raised, which has no effect as the whole parse is then given up. */
        if (++p->depth > SEARCH_CRITERIA_MAX_DEPTH)
            return NULL;
        p->pos++;
        crit_node *inner = parse_chain(p, 0);
        /* No blanks need skipping here: in ( true ) the blank after true was consumed by
           read_operator while it looked for a further operator. */
        if (!inner || p->pos >= p->len || p->s[p->pos] != ')')
            return NULL;
        p->pos++;
        p->depth--;
        return inner;
    }
    return parse_literal(p);
}

static crit_node *parse_operand(parser *p, int level)
{
    /* Each level takes operands from the next tighter one, down to literals and parentheses, whose
       contents start again at level 0. */
    return level == 2 ? parse_primary(p) : parse_chain(p, level + 1);
}

/* Left-associative: operand (operator operand)*; one operand stands alone. */
static crit_node *parse_chain(parser *p, int level)
{
    crit_node *left = parse_operand(p, level);
    if (!left)
        return NULL;
    crit_node *chain = NULL, *last = left;
    while (p->pos < p->len) {
        int op = read_operator(p, level);
        if (op < 0)
            break;
        crit_node *right = parse_operand(p, level);
        if (!right)
            return NULL;
        /* The chain node is made only once an operator is seen. For true or false or true, one
           chain links three operands through next, with the operator stored on the second and
           third. */
        if (!chain) {
            if (!(chain = new_node(p, N_CHAIN)))
                return NULL;
            chain->first = left;
        }
        right->op = op;
        last->next = right;
        last = right;
    }
    return chain ? chain : left;
}

void search_criteria_free(search_criteria_t *criteria)
{
    if (!criteria)
        return;
    free(criteria->nodes);
    free(criteria->text);
    free(criteria);
}

int search_criteria_parse(const char *text, search_criteria_t **out)
{
    *out = NULL;
    if (!text || !*text || strcmp(text, "*") == 0)
        return 0;
    size_t len = strlen(text);
    if (len > SEARCH_CRITERIA_MAX_LENGTH)
        return SEARCH_CRITERIA_INVALID;
    /* Zeroed so that search_criteria_free can release a half-built object after a failed
       allocation. */
    search_criteria_t *c = calloc(1, sizeof(*c));
    if (!c)
        return SEARCH_CRITERIA_INVALID;
    /* Every node but a chain takes at least one character, every chain at
     * least one operator. */
    c->capacity = 2 * len + 2;
    /* A private copy, because text nodes keep pointing into it after this call returns. */
    c->text = strdup(text);
    c->nodes = malloc(c->capacity * sizeof(*c->nodes));
    if (!c->text || !c->nodes) {
        search_criteria_free(c);
        return SEARCH_CRITERIA_INVALID;
    }
    parser p = {c, c->text, 0, len, 0};
    c->top = parse_chain(&p, 0); /* text after a whole expression is ignored */
    if (!c->top) {
        search_criteria_free(c);
        return SEARCH_CRITERIA_INVALID;
    }
    *out = c;
    return 0;
}

static int both(const crit_value *l, const crit_value *r, int kind)
{
    return l->kind == kind && r->kind == kind;
}

static int contains(const crit_value *l, const crit_value *r)
{
    if (!both(l, r, V_TEXT))
        return -1;
    /* A leading '^' anchors the search to the start: "^Ne" compares 2 bytes, so it matches "News"
       but not "The News". A lone "^" matches any text. Case counts in both forms. */
    if (r->length && r->text[0] == '^')
        return l->length >= r->length - 1 && memcmp(l->text, r->text + 1, r->length - 1) == 0;
    return r->length == 0 || memmem(l->text, l->length, r->text, r->length) != NULL;
}

typedef struct dotted_parts {
    const char *part[DERIVED_MAX_PARTS];
    size_t length[DERIVED_MAX_PARTS];
    int count;
} dotted_parts;

/* Empty parts are skipped, so "a..b" gives a and b. Parts after the eighth are dropped, and the
   stored pointers refer to the value's own text. */
static void split_dotted(const crit_value *v, dotted_parts *parts)
{
    parts->count = 0;
    size_t i = 0;
    while (i < v->length && parts->count < DERIVED_MAX_PARTS) {
        size_t start = i;
        while (i < v->length && v->text[i] != '.')
            i++;
        if (i > start) {
            parts->part[parts->count] = v->text + start;
            parts->length[parts->count++] = i - start;
        }
        i++;
    }
}

static int derived_from(const crit_value *l, const crit_value *r)
{
    if (!both(l, r, V_TEXT))
        return -1;
    dotted_parts lp, rp;
    split_dotted(l, &lp);
    split_dotted(r, &rp);
    /* Whole parts are compared from the left: "object.item.videoItem" derives from "object.item"
       but not from "object.it". A right side without parts matches every text. */
    if (rp.count > lp.count)
        return 0;
    for (int i = 0; i < rp.count; i++)
        if (rp.length[i] != lp.length[i] || memcmp(rp.part[i], lp.part[i], rp.length[i]) != 0)
            return 0;
    return 1;
}

static int equal(const crit_value *l, const crit_value *r)
{
    if (l->kind != r->kind)
        return -1;
    if (l->kind == V_TEXT)
        return l->length == r->length && memcmp(l->text, r->text, l->length) == 0;
    return l->value == r->value;
}

/* 1, 0, or -1 for operands of the wrong kinds. */
static int apply(int op, const crit_value *l, const crit_value *r)
{
    int c;
    switch (op) {
    case OP_CONTAINS:
        return contains(l, r);
    case OP_DOES_NOT_CONTAIN:
        c = contains(l, r);
        return c < 0 ? c : !c;
    case OP_DERIVED_FROM:
        return derived_from(l, r);
    case OP_EQUAL:
        return equal(l, r);
    case OP_NOT_EQUAL:
        /* Comparing with 0 turns the -1 for mixed kinds into no match, so a text and a boolean are
           neither equal nor unequal. */
        return equal(l, r) == 0;
    case OP_LESS:
        return both(l, r, V_INT) ? l->value < r->value : -1;
    case OP_LESS_EQUAL:
        return both(l, r, V_INT) ? l->value <= r->value : -1;
    case OP_GREATER:
        return both(l, r, V_INT) ? l->value > r->value : -1;
    case OP_GREATER_EQUAL:
        return both(l, r, V_INT) ? l->value >= r->value : -1;
    case OP_EXISTS:
        if (l->kind != V_TEXT || r->kind != V_BOOL)
            return -1;
        /* Existing means not empty. A null title arrives here as "", so dc:title exists false
           matches it. */
        return r->value ? l->length > 0 : l->length == 0;
    case OP_AND:
        return both(l, r, V_BOOL) ? l->value && r->value : -1;
    case OP_OR:
        return both(l, r, V_BOOL) ? l->value || r->value : -1;
    default:
        return -1;
    }
}

static void text_value(crit_value *v, const char *text)
{
    v->kind = V_TEXT;
    v->value = 0;
    v->text = text ? text : "";
    v->length = strlen(v->text);
}

static crit_value evaluate(const crit_node *n, const cd_item_t *node)
{
    crit_value v = {V_BOOL, 0, NULL, 0};
    switch (n->type) {
    case N_BOOL:
        v.value = n->value;
        break;
    case N_TEXT:
        v.kind = V_TEXT;
        v.text = n->text;
        v.length = n->length;
        break;
    case N_CLASS:
        text_value(&v, node->type == CD_ITEM_CONTAINER ? CLASS_CONTAINER : CLASS_ITEM);
        break;
    case N_TITLE:
        text_value(&v, node->title);
        break;
    case N_CHAIN:
        /* Folds from the left with no short cut, each result becoming the next left operand: in
           "a" = "a" = true the first comparison gives true, which is then compared with true. */
        v = evaluate(n->first, node);
        for (const crit_node *right = n->first->next; right; right = right->next) {
            crit_value r = evaluate(right, node);
            /* Operands of the wrong kinds count as no match. */
            int result = apply(right->op, &v, &r);
            v.kind = V_BOOL;
            /* A -1 becomes plain false here, so (true contains "a") or true still matches. */
            v.value = result == 1;
            v.text = NULL;
            v.length = 0;
        }
        break;
    }
    return v;
}

int search_criteria_match(const search_criteria_t *criteria, const cd_item_t *node)
{
    if (!criteria)
        return 1;
    crit_value v = evaluate(criteria->top, node);
    /* A criteria that is only a text or a property is not a condition and matches nothing; a lone
       true matches every item. */
    return v.kind == V_TEXT ? 0 : v.value != 0;
}

int cd_search_match(const char *text, const cd_item_t *node, int *error)
{
    *error = 0;
    search_criteria_t *criteria;
    if (search_criteria_parse(text, &criteria) != 0) {
        *error = SEARCH_CRITERIA_INVALID;
        return 0;
    }
    int match = search_criteria_match(criteria, node);
    search_criteria_free(criteria);
    return match;
}
