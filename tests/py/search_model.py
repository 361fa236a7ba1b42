"""A small reference for korvel's searches: the tokeniser, BM25 over a
label's documents (terms, quoted phrases and trailing-asterisk prefixes),
exact vector scores, and the fusions of the hybrid search."""
import collections
import functools
import math
import unicodedata

CJK = [(0x3040, 0x30FF), (0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF),
       (0xAC00, 0xD7AF), (0x20000, 0x2A6DF)]


def is_cjk(ch):
    o = ord(ch)
    return any(a <= o <= b for a, b in CJK)


def is_word(ch):
    # Letters and numbers; the texts drawn by the tests keep to characters
    # whose category and Alphabetic property agree.
    return unicodedata.category(ch)[0] in "LN"


def push_token(word, out):
    i = 0
    while i < len(word):
        j = i
        cjk = is_cjk(word[i])
        while j < len(word) and is_cjk(word[j]) == cjk:
            j += 1
        seg = word[i:j]
        if not cjk:
            out.append(seg.lower())
        elif len(seg) == 1:
            out.append(seg.lower())
        else:
            out.extend(seg[t:t + 2].lower() for t in range(len(seg) - 1))
        i = j


def words(text):
    run = []
    for ch in text:
        if is_word(ch):
            run.append(ch)
        elif run:
            yield "".join(run)
            run = []
    if run:
        yield "".join(run)


@functools.lru_cache(maxsize=65536)
def _tokens(text):
    return tuple(tokenize(text))


def tokenize(text):
    out = []
    for w in words(text):
        push_token(w, out)
    return out


def query_terms(query):
    """(terms, phrases, prefixes) as sorted lists / list of lists."""
    terms, prefixes, phrases = set(), set(), []
    for i, seg in enumerate(query.split('"')):
        if i % 2 == 1:
            toks = tokenize(seg)
            if toks:
                phrases.append(toks)
            continue
        buf = []
        for ch in seg + "\0":
            if is_word(ch):
                buf.append(ch)
                continue
            if buf:
                toks = []
                push_token("".join(buf), toks)
                buf = []
                if ch == "*":
                    prefixes.add(toks[-1])
                    terms.update(toks[:-1])
                else:
                    terms.update(toks)
    key = lambda s: s.encode()
    return sorted(terms, key=key), phrases, sorted(prefixes, key=key)


def document(props, text_props):
    vals = [props[p] for p in sorted(set(text_props)) if isinstance(props.get(p), str)]
    return " ".join(vals) if vals else None


def idf(n, df):
    return math.log((n - df + 0.5) / (df + 0.5) + 1.0)


def bm25(nodes, label, text_props, query, k=None):
    """Hits (id, score), best first, over the documents of `label`:
    nodes is id -> (labels, props)."""
    terms, phrases, prefixes = query_terms(query)
    if not terms and not phrases and not prefixes:
        return []
    docs = {}
    for nid, (labels, props) in nodes.items():
        if label in labels:
            t = document(props, text_props)
            if t is not None:
                docs[nid] = list(_tokens(t))
    n = len(docs)
    total = sum(len(t) for t in docs.values())
    avgdl = max(total / n, 1.0) if n else 1.0
    vocab = sorted({t for toks in docs.values() for t in toks}, key=lambda s: s.encode())
    tset = set(terms)
    for ph in phrases:
        tset.update(ph)
    for p in prefixes:
        tset.update([t for t in vocab if t.startswith(p)][:64])
    allowed = None
    for ph in phrases:
        match = {nid for nid, toks in docs.items()
                 if any(toks[i:i + len(ph)] == ph for i in range(len(toks) - len(ph) + 1))}
        allowed = match if allowed is None else allowed & match
        if not allowed:
            break
    scores = {}
    counts = {nid: collections.Counter(toks) for nid, toks in docs.items()}
    for t in sorted(tset, key=lambda s: s.encode()):
        having = [nid for nid, cnt in counts.items() if t in cnt]
        df = len(having)
        if df == 0:
            continue
        w = idf(n, df)
        for nid in having:
            toks = docs[nid]
            tf = counts[nid][t]
            if allowed is not None and nid not in allowed:
                continue
            dl = len(toks)
            scores[nid] = scores.get(nid, 0.0) + ((tf * 2.5) * w) / ((((dl / avgdl) * 0.75) + 0.25) * 1.5 + tf)
    hits = sorted(scores.items(), key=lambda h: (-h[1], h[0]))
    return hits if k is None else hits[:k]


def f32(x):
    import struct
    return struct.unpack("f", struct.pack("f", x))[0]


def vscore(metric, a, b):
    # Stored vectors and queries are 32-bit.
    a = [f32(x) for x in a]
    b = [f32(x) for x in b]
    if len(a) != len(b):
        return None
    dot = sum(x * y for x, y in zip(a, b))
    if metric == "cosine":
        na, nb = sum(x * x for x in a), sum(y * y for y in b)
        if na == 0 or nb == 0:
            return None
        return dot / (math.sqrt(na) * math.sqrt(nb))
    if metric == "dot":
        return dot
    return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))


def vector_hits(nodes, label, prop, query, metric, k, keep=lambda props: True):
    hits = []
    for nid, (labels, props) in nodes.items():
        if label not in labels or not keep(props):
            continue
        v = props.get(prop)
        if not isinstance(v, list):
            continue
        s = vscore(metric, v, query)
        if s is not None:
            hits.append((nid, s))
    sign = 1 if metric == "euclidean" else -1
    hits.sort(key=lambda h: (sign * h[1], h[0]))
    return hits if k is None else hits[:k]


def fuse(dense, sparse, fusion="rrf", rrf_k=60.0, alpha=0.5):
    fused = {}
    if fusion == "rrf":
        for lst in (dense, sparse):
            for i, (nid, _) in enumerate(lst):
                fused[nid] = fused.get(nid, 0.0) + 1.0 / (i + 1 + rrf_k)
    else:
        for lst, w in ((dense, alpha), (sparse, 1 - alpha)):
            if not lst:
                continue
            first, last = lst[0][1], lst[-1][1]
            for nid, s in lst:
                norm = 1.0 if first - last == 0 else (s - last) / (first - last)
                fused[nid] = fused.get(nid, 0.0) + norm * w
    return sorted(fused.items(), key=lambda h: (-h[1], h[0]))
