"""A small reference for korvel's graph procedures: the projection a call
builds from the stored graph (nodes, edges, weights, label and type filters,
direction), and each algorithm written from its definition over it, with
the same node positions, so numbering and tie rules can be compared exactly."""
import heapq
import math
import uuid
from collections import deque

import numpy as np


def bkey(u):
    """Node ids order by their 16 bytes."""
    return uuid.UUID(u).bytes


def usable_weight(props):
    """An integer or float `weight` property is the weight, anything else 1.0."""
    w = props.get("weight") if props else None
    if isinstance(w, (int, float)) and not isinstance(w, bool):
        return float(w)
    return 1.0


class Projection:
    """Nodes in position order and each position's (position, weight) entries
    in insertion order; parallel entries and self-loops kept."""

    def __init__(self):
        self.nodes = []
        self.pos = {}
        self.adj = []  # per position: list of (pos, w)

    def add_node(self, i):
        if i not in self.pos:
            self.pos[i] = len(self.nodes)
            self.nodes.append(i)
            self.adj.append([])
        return self.pos[i]

    def add_edge(self, a, b, w):
        pa = self.add_node(a)
        pb = self.add_node(b)
        self.adj[pa].append((pb, w))


def project(model, labels=None, edge_types=None, direction="natural"):
    """`model` has .live {id: labels}, .deleted {ids whose newest version is a
    deletion}, .edges {(type, src, dst): properties} and .known_types; ids are
    UUID strings. Nodes come by label scan (ids ascending) or, without labels,
    every live id ascending; then each type's edges by (src, dst), an end not
    yet projected joining unless it was deleted."""
    g = Projection()
    if labels is not None:
        for lb in labels:
            for i in sorted((i for i, ls in model.live.items() if lb in ls), key=bkey):
                g.add_node(i)
        endpoints = set(g.nodes)
    else:
        for i in sorted(model.live, key=bkey):
            g.add_node(i)
        endpoints = None
    types = sorted(model.known_types) if edge_types is None else list(dict.fromkeys(edge_types))
    by_type = {}
    for (t, s, d), p in model.edges.items():
        by_type.setdefault(t, []).append((s, d, p))
    for t in types:
        for s, d, p in sorted(by_type.get(t, []), key=lambda e: (bkey(e[0]), bkey(e[1]))):
            if endpoints is not None:
                if s not in endpoints or d not in endpoints:
                    continue
            else:
                if (s not in g.pos and s in model.deleted) or (d not in g.pos and d in model.deleted):
                    continue
            w = usable_weight(p)
            if direction == "natural":
                g.add_edge(s, d, w)
            elif direction == "reverse":
                g.add_edge(d, s, w)
            else:
                g.add_edge(s, d, w)
                if s != d:
                    g.add_edge(d, s, w)
    return g


def undirected_sets(g):
    n = len(g.nodes)
    sets = [set() for _ in range(n)]
    for p in range(n):
        for q, _ in g.adj[p]:
            if p != q:
                sets[p].add(q)
                sets[q].add(p)
    return sets


def wcc(g):
    n = len(g.nodes)
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for p in range(n):
        for q, _ in g.adj[p]:
            a, b = find(p), find(q)
            if a != b:
                parent[b] = a
    numbers = {}
    out = {}
    for p in range(n):
        r = find(p)
        out[g.nodes[p]] = numbers.setdefault(r, len(numbers))
    return out


def scc(g):
    n = len(g.nodes)
    adj = [[q for q, _ in g.adj[p]] for p in range(n)]
    UNV = -1
    index = [UNV] * n
    low = [0] * n
    onst = [False] * n
    comp = [0] * n
    counter = 0
    ccount = 0
    stack = []
    for j in range(n):
        if index[j] != UNV:
            continue
        calls = [[j, 0]]
        while calls:
            frame = calls[-1]
            v, cur = frame
            if cur == 0 and index[v] == UNV:
                index[v] = low[v] = counter
                counter += 1
                stack.append(v)
                onst[v] = True
            if cur < len(adj[v]):
                frame[1] += 1
                w = adj[v][cur]
                if index[w] == UNV:
                    calls.append([w, 0])
                elif onst[w]:
                    low[v] = min(low[v], index[w])
            else:
                if low[v] == index[v]:
                    while True:
                        x = stack.pop()
                        onst[x] = False
                        comp[x] = ccount
                        if x == v:
                            break
                    ccount += 1
                calls.pop()
                if calls:
                    p = calls[-1][0]
                    low[p] = min(low[p], low[v])
    return {g.nodes[p]: comp[p] for p in range(n)}


def pagerank(g, d=0.85, max_iter=100, tol=1e-6):
    n = len(g.nodes)
    if n == 0:
        return {}
    score = [1.0 / n] * n
    t = (1 - d) / n
    if max_iter == 0:
        return dict(zip(g.nodes, score))
    W = []
    for p in range(n):
        tot = 0.0
        for _, w in g.adj[p]:
            tot += max(w, 0.0)
        W.append(tot)
    for _ in range(max_iter):
        D = 0.0
        for p in range(n):
            if not W[p] > 0:
                D += score[p]
        new = [(D * d) / n + t] * n
        for p in range(n):
            if W[p] > 0:
                c = (score[p] * d) / W[p]
                for q, w in g.adj[p]:
                    if w > 0:
                        new[q] = c * w + new[q]
        delta = 0.0
        for p in range(n):
            delta += abs(new[p] - score[p])
        score = new
        if tol > delta:
            break
    return dict(zip(g.nodes, score))


def degree(g):
    n = len(g.nodes)
    ind = [0] * n
    outd = [len(g.adj[p]) for p in range(n)]
    for p in range(n):
        for q, _ in g.adj[p]:
            ind[q] += 1
    return {g.nodes[p]: (ind[p], outd[p], ind[p] + outd[p]) for p in range(n)}


def triangles(g):
    sets = undirected_sets(g)
    n = len(g.nodes)
    out = {}
    for p in range(n):
        t = 0
        nb = sorted(sets[p])
        for i, a in enumerate(nb):
            for b in nb[i + 1:]:
                if b in sets[a]:
                    t += 1
        dp = len(sets[p])
        coef = 0.0 if dp < 2 else (t + t) / ((dp - 1) * dp)
        out[g.nodes[p]] = (t, coef)
    return out


def label_propagation(g, max_iter=10):
    sets = undirected_sets(g)
    n = len(g.nodes)
    label = list(range(n))
    if max_iter > 0:
        passes = 0
        while True:
            passes += 1
            changed = False
            for j in range(n):
                if not sets[j]:
                    continue
                counts = {}
                for q in sets[j]:
                    counts[label[q]] = counts.get(label[q], 0) + 1
                m = max(counts.values())
                if counts.get(label[j], 0) == m:
                    continue
                best = min(lb for lb, c in counts.items() if c == m)
                if best != label[j]:
                    label[j] = best
                    changed = True
            if not changed or passes >= max_iter:
                break
    numbers = {}
    return {g.nodes[p]: numbers.setdefault(label[p], len(numbers)) for p in range(n)}


MARGIN = 2.220446049250313e-16


def louvain(g, max_levels=10, max_iter=10, tol=1e-4):
    n = len(g.nodes)
    lists = [[] for _ in range(n)]
    selfw = [0.0] * n
    m = 0.0
    for u in range(n):
        for v, w in g.adj[u]:
            m += w
            if v == u:
                selfw[u] += w
            else:
                lists[u].append((v, w))
                lists[v].append((u, w))
    if n == 0 or not m > 0:
        return {g.nodes[p]: p for p in range(n)}
    m2 = 2 * m
    node_comm = list(range(n))  # projected node -> super-node
    prev_q = -math.inf
    max_levels = max(max_levels, 1)
    max_iter = max(max_iter, 1)
    levels = 0
    while True:
        N = len(lists)
        k = []
        for i in range(N):
            s = 0.0
            for _, w in lists[i]:
                s += w
            k.append(s + 2 * selfw[i])
        comm = list(range(N))
        tot = list(k)
        moved_level = False
        passes = 0
        while True:
            passes += 1
            moved = False
            for i in range(N):
                c = comm[i]
                cw = {}
                for j, w in lists[i]:
                    cw[comm[j]] = cw.get(comm[j], 0.0) + w
                tot[c] = tot[c] - k[i]
                best = c
                if cw:
                    best_gain = cw.get(c, 0.0) - tot[c] * k[i] / m2
                    for C in sorted(cw):
                        if C == c:
                            continue
                        gain = cw[C] - tot[C] * k[i] / m2
                        if gain > best_gain + MARGIN:
                            best, best_gain = C, gain
                tot[best] = tot[best] + k[i]
                if best != c:
                    comm[i] = best
                    moved = True
                    moved_level = True
            if not moved or passes >= max_iter:
                break
        numbers = {}
        dense = [numbers.setdefault(comm[i], len(numbers)) for i in range(N)]
        C = len(numbers)
        node_comm = [dense[s] for s in node_comm]
        inn = [0.0] * C
        totc = [0.0] * C
        for i in range(N):
            inn[dense[i]] += selfw[i]
            totc[dense[i]] += k[i]
            for j, w in lists[i]:
                if dense[j] == dense[i]:
                    inn[dense[i]] += w / 2
        q = 0.0
        for c in range(C):
            q += inn[c] / m - (totc[c] / m2) ** 2
        if not moved_level or C == N or tol > q - prev_q:
            break
        prev_q = q
        between = {}
        for i in range(N):
            for j, w in lists[i]:
                a, b = dense[i], dense[j]
                if a != b:
                    between[(a, b)] = between.get((a, b), 0.0) + w
        lists = [sorted((b, w) for (a, b), w in between.items() if a == c) for c in range(C)]
        selfw = inn
        levels += 1
        if levels >= max_levels:
            break
    numbers = {}
    return {g.nodes[p]: numbers.setdefault(node_comm[p], len(numbers)) for p in range(n)}


def betweenness(g, undirected=False):
    n = len(g.nodes)
    nb = [[q for q, _ in g.adj[p]] for p in range(n)]
    cent = [0.0] * n
    for s in range(n):
        sigma = [0.0] * n
        dist = [-1] * n
        delta = [0.0] * n
        preds = [[] for _ in range(n)]
        sigma[s] = 1.0
        dist[s] = 0
        q = deque([s])
        stack = []
        while q:
            v = q.popleft()
            stack.append(v)
            for w in nb[v]:
                if dist[w] < 0:
                    dist[w] = dist[v] + 1
                    q.append(w)
                if dist[w] == dist[v] + 1:
                    sigma[w] += sigma[v]
                    preds[w].append(v)
        while stack:
            w = stack.pop()
            for v in preds[w]:
                delta[v] = ((delta[w] + 1.0) * (sigma[v] / sigma[w])) + delta[v]
            if w != s:
                cent[w] += delta[w]
    f = 0.5 if undirected else 1.0
    return {g.nodes[p]: cent[p] * f for p in range(n)}


def shortest_path(g, source, weighted):
    """{node: (distance, hops)}; None when weighted and any weight of the
    projection is negative."""
    if weighted and any(w < 0 for lst in g.adj for _, w in lst):
        return None
    if source not in g.pos:
        return {}
    s = g.pos[source]
    dist = {s: 0.0}
    hops = {s: 0}
    if not weighted:
        q = deque([s])
        while q:
            v = q.popleft()
            for w, _ in g.adj[v]:
                if w not in dist:
                    dist[w] = dist[v] + 1.0
                    hops[w] = hops[v] + 1
                    q.append(w)
    else:
        heap = [(0.0, bkey(source), s)]
        while heap:
            d, _, u = heapq.heappop(heap)
            if u in dist and d > dist[u]:
                continue
            h = hops[u] + 1
            for v, w in g.adj[u]:
                nd = w + d
                if nd < dist.get(v, math.inf):
                    dist[v] = nd
                    hops[v] = h
                    heapq.heappush(heap, (nd, bkey(g.nodes[v]), v))
    return {g.nodes[p]: (dist[p], hops[p]) for p in dist}


M64 = (1 << 64) - 1
G = 0x9E3779B97F4A7C15


def _mix(z):
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & M64
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & M64
    z ^= z >> 31
    return z


def _normalise(v):
    s = np.float32(0)
    for x in v:
        s = np.float32(s + np.float32(x * x))
    if s > 0:
        r = np.float32(np.sqrt(s))
        v = (v / r).astype(np.float32)
    return v


def fastrp(g, dimension=256, seed=42, strength=0.0, weights=(0.0, 1.0, 1.0, 1.0)):
    n = len(g.nodes)
    d = dimension
    if n == 0:
        return {}
    nb = [[] for _ in range(n)]
    for u in range(n):
        for v, _ in g.adj[u]:
            nb[u].append(v)
            nb[v].append(u)
    deg = [float(len(x)) for x in nb]
    s3 = np.float32(math.sqrt(3))
    prev = []
    for pos in range(n):
        h = _mix(((((pos * G) & M64) ^ seed) + G) & M64)
        v = np.zeros(d, dtype=np.float32)
        for j in range(d):
            z = _mix((h + G + j) & M64)
            u = (z >> 11) * 2.0 ** -53
            if u < 1 / 6:
                v[j] = s3
            elif u < 1 / 3:
                v[j] = -s3
        prev.append(_normalise(v))
    emb = [np.zeros(d, dtype=np.float32) for _ in range(n)]
    ws = [np.float32(w) for w in weights]
    if ws[0] != 0:
        for p in range(n):
            emb[p] = (emb[p] + ws[0] * prev[p]).astype(np.float32)
    for k in range(1, len(ws)):
        new = []
        for mpos in range(n):
            acc = np.zeros(d, dtype=np.float32)
            for p in nb[mpos]:
                c = np.float32(max(deg[p], 1.0) ** float(np.float32(strength)) / max(deg[mpos], 1.0))
                acc = (acc + prev[p] * c).astype(np.float32)
            new.append(_normalise(acc))
        if ws[k] != 0:
            for p in range(n):
                emb[p] = (emb[p] + ws[k] * new[p]).astype(np.float32)
        prev = new
    return {g.nodes[p]: [float(x) for x in emb[p]] for p in range(n)}
