#!/usr/bin/env python3
"""content-security-policy.py: the Content-Security-Policy of an installation.

    scripts/content-security-policy.py <html or template file> ...

Prints the policy: everything from the console's own origin only, and the
inline <script> and <style> blocks, event attributes and style attributes of
the given files allowed by their SHA-256 hashes (the pages carry them byte for byte as the
files hold them). Any other inline script, such as one smuggled into a page,
does not run.
"""
import base64
import hashlib
import html
import re
import sys


def source(text):
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return "'sha256-%s'" % base64.b64encode(digest).decode("ascii")


def unique(items):
    seen = []
    for item in items:
        if item not in seen:
            seen.append(item)
    return seen


def main(paths):
    scripts, styles, handlers, style_attributes = [], [], [], []
    for path in paths:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
        # Inline blocks: <script> without src, <style>, with or without attributes.
        scripts += re.findall(r"<script(?![^>]*\ssrc=)(?:\s[^>]*)?>(.*?)</script>", text, re.S | re.I)
        styles += re.findall(r"<style(?:\s[^>]*)?>(.*?)</style>", text, re.S | re.I)
        # Attributes: event handlers (onclick=...) and style="...".
        handlers += [html.unescape(v) for v in re.findall(r"\son[a-z]+=\"([^\"]*)\"", text, re.I)]
        style_attributes += [html.unescape(v) for v in re.findall(r"\sstyle=\"([^\"]*)\"", text, re.I)]
    script_src = ["'self'"]
    if handlers:
        script_src.append("'unsafe-hashes'")
    script_src += unique(source(s) for s in scripts + handlers)
    style_src = ["'self'"]
    if style_attributes:
        style_src.append("'unsafe-hashes'")
    style_src += unique(source(s) for s in styles + style_attributes)
    policy = [
        "default-src 'none'",
        "script-src " + " ".join(script_src),
        "style-src " + " ".join(style_src),
        "img-src 'self' data:",
        "form-action 'self'",
        "frame-ancestors 'none'",
        "base-uri 'none'",
    ]
    print("; ".join(policy))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        sys.exit(2)
    main(sys.argv[1:])
