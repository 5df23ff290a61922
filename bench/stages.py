#!/usr/bin/env python3
"""Splits a perf profile of the service into the stages of serving a page.

Reads `perf script -F ip,sym,dso` output (samples recorded with call graphs) on standard
input. Each sample goes to the stage of the innermost frame, leaf first, that belongs to the
service's own code or to libpq and matches a stage below; frames of libc and the kernel are
passed over, so that a copy or a system call counts for the code that asked for it. A sample
with no such frame is counted by its leaf: the kernel's own work (the network stack, the
scheduler) or the C library.

Usage: perf script -F ip,sym,dso | stages.py [CPU-MICROSECONDS-PER-PAGE]
With the CPU time per page, each share is also printed in microseconds per page.
"""

import re
import sys

# Checked in this order for each frame; the first stage whose pattern matches names it.
STAGES = [
    ("rendering", re.compile(
        r"Template|Renderer|[Rr]ender|HtmlEscap|htmlEscape|PageValue|PageField|ResultPage|"
        r"reportFields|setPageHeaders|scriptNonce|contentSecurityPolicy|handleReport")),
    ("values into results", re.compile(
        r"pg::decode|pg::values|decodeInto|Evaluate|ReportResult|ChartData|chartJson|chartData|"
        r"ChartJson|progressChart|ratioChart|appendNumber|"
        r"text::append|text::json|appendJson|putDateTime|daysFromCivil|civil|zone_rule|"
        r"ZoneRule|TimeZone|limitResultRows|queryTrim|toResult|shapeRows|Rows::|"
        r"merovane::table$|merovane::progress$|merovane::ratio$|merovane::tableText$|"
        r"Decoder::|appendUsualTimeText|printCells|parseFloatText|toDouble")),
    ("pool and libpq", re.compile(r"^PQ|^pq|pg::|Pool|libpq")),
    ("writing the response", re.compile(
        r"write_some|write_op|async_write|serializer|ResponseWriter|WriteStatic|"
        r"send_op|reactive_socket_send|buffers_prefix|buffers_cat|chunk|writeNow")),
    ("reading and routing", re.compile(
        r"read_some|read_op|async_read|basic_parser|parser|Router|Route|cleanPath|"
        r"http::Request|parseQuery|Form|admit|HostPolicy|refuseCrossSite|CrossSite|"
        r"reactive_socket_recv|recv_op|Connection::readRequest|readHead|takeHead|Context|GetUrlVar|"
        r"MuxStringVar|"
        r"GetReportById|store::|kvstore::|valuecodec::|decodeModel")),
    ("event loop and coroutines", re.compile(
        r"epoll_reactor|scheduler|strand|thread_pool|awaitable|co_spawn|executor|"
        r"post|dispatch|io_context|timer|steady_timer|coroutine|stop_callback|stop_token")),
]

OWN_DSOS = ("merovane", "libpq")


def bare_name(sym):
    """The qualified name of a function without its template arguments and parameters, so
    that a pattern meets the function and not the types it was instantiated with."""
    out, depth = [], 0
    for ch in sym:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(ch)
    return "".join(out)


# System calls whose cost belongs to how threads and sockets are handed work rather than to
# one stage: named by the first frame outside the kernel.
SYSCALL_ROWS = [
    ("socket registration (epoll_ctl)", re.compile(r"epoll_ctl")),
    ("sleeping and waking threads (epoll_wait, futex, lock hand-over)",
     re.compile(r"epoll_wait|futex|lll_lock_wake|lll_lock_wait|pthread_cond")),
]


def classify(frames):
    user = next((bare_name(sym) for sym, dso in frames if "kernel" not in dso), "")
    for name, pat in SYSCALL_ROWS:
        if pat.search(user):
            return name
    for sym, dso in frames:
        if not any(o in dso for o in OWN_DSOS):
            continue
        name_only = bare_name(sym)
        for name, pat in STAGES:
            if pat.search(name_only):
                return name
    if frames:
        sym, dso = frames[0]
        if "kernel" in dso or dso.startswith("[") or not dso:
            return "kernel, no own frame"
        if "libc" in dso:
            return "libc, no own frame"
        if any(o in dso for o in OWN_DSOS):
            return "own code, other"
        return "other libraries"
    return "unknown"


FRAME = re.compile(r"^\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$")


def samples(lines):
    frames = []
    for line in lines:
        if not line.strip():
            if frames:
                yield frames
            frames = []
            continue
        m = FRAME.match(line)
        if m:
            sym = re.sub(r"\+0x[0-9a-f]+$", "", m.group(1))
            frames.append((sym, m.group(2)))
    if frames:
        yield frames


def owned_inline_frames(frames):
    """The frames with each inlined one ("(inlined)" in place of its object) given the object
    of the function it was inlined into, the next frame out that names one: code inlined into
    the service counts as the service's."""
    out = list(frames)
    outer = ""
    for i in range(len(out) - 1, -1, -1):
        sym, dso = out[i]
        if dso == "inlined":
            out[i] = (sym, outer)
        else:
            outer = dso
    return out


def main():
    per_page = float(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] not in ("", "n/a") else None
    counts = {}
    total = 0
    for frames in samples(sys.stdin):
        stage = classify(owned_inline_frames(frames))
        counts[stage] = counts.get(stage, 0) + 1
        total += 1
    if total == 0:
        print("  (no samples)")
        return
    for stage, n in sorted(counts.items(), key=lambda kv: -kv[1]):
        share = n / total
        line = f"  {stage:<64} {100 * share:5.1f}%"
        if per_page is not None:
            line += f"  {share * per_page:7.1f} us/page"
        print(line)
    print(f"  ({total} samples)")


if __name__ == "__main__":
    main()
