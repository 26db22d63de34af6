#!/usr/bin/env bash
# The page's largest script modules by line count (the entry and every module).
cd "$(dirname "$0")/.." && wc -l web/*.js web/js/*.js 2>/dev/null | grep -v ' total$' | sort -rn | head -"${1:-5}"
