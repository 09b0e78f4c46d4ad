#!/usr/bin/env python3
"""Checks `tellwyn-call schema` with a JSON-schema validator: every tool's input schema must be a
valid schema under drafts 2020-12 and 7, every format must list all 54 methods, and the schemas
must accept a call the app takes and refuse one without a required parameter.

Usage: schema_check.py PATH-TO-tellwyn-call. Exits 77 (skipped) without python3-jsonschema."""
import json
import subprocess
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed; skipping", file=sys.stderr)
    sys.exit(77)

CALL = sys.argv[1]


def tools(fmt):
    out = subprocess.run([CALL, "schema", fmt, "-raw"], check=True, capture_output=True).stdout
    doc = json.loads(out)
    if fmt == "mcp":
        assert set(doc) == {"tools"}, doc.keys()
        return [(t["name"], t["description"], t["inputSchema"]) for t in doc["tools"]]
    if fmt == "openai":
        for t in doc:
            assert t["type"] == "function", t
        return [(t["function"]["name"], t["function"]["description"], t["function"]["parameters"])
                for t in doc]
    return [(t["name"], t["description"], t["input_schema"]) for t in doc]


failures = 0
for fmt in ("mcp", "openai", "anthropic"):
    listed = tools(fmt)
    names = [n for n, _, _ in listed]
    if len(listed) != 54 or len(set(names)) != 54:
        print(f"{fmt}: {len(listed)} tools, {len(set(names))} names", file=sys.stderr)
        failures += 1
    for name, description, schema in listed:
        # The strictest name rule among the formats: letters, digits, '_' and '-', at most 64.
        if not all(c.isascii() and (c.isalnum() or c in "_-") for c in name) or len(name) > 64:
            print(f"{fmt}: bad tool name {name!r}", file=sys.stderr)
            failures += 1
        if not description:
            print(f"{fmt}: {name} has no description", file=sys.stderr)
            failures += 1
        for validator in (jsonschema.Draft202012Validator, jsonschema.Draft7Validator):
            try:
                validator.check_schema(schema)
            except jsonschema.SchemaError as e:
                print(f"{fmt}: {name}: {validator.__name__}: {e.message}", file=sys.stderr)
                failures += 1
        if schema.get("type") != "object":
            print(f"{fmt}: {name}: schema type is not object", file=sys.stderr)
            failures += 1

schemas = {n: s for n, _, s in tools("mcp")}
send = jsonschema.Draft202012Validator(schemas["tellwyn_send_message"])
good = {"agent_id": "a1", "body": "hi", "to_number": "+14155550100", "media_urls": ["https://x"]}
if list(send.iter_errors(good)):
    print("a complete send_message call is refused", file=sys.stderr)
    failures += 1
if not list(send.iter_errors({"agent_id": "a1", "body": "hi"})):
    print("send_message without to_number is accepted", file=sys.stderr)
    failures += 1
if not list(jsonschema.Draft202012Validator(schemas["tellwyn_update_conversation"]).iter_errors(
        {"conversation_id": "c", "metadata": "not an object"})):
    print("update_conversation accepts a text as metadata", file=sys.stderr)
    failures += 1

# The schemas hold the broker's contract: a call they accept is one the broker takes, and the
# mistakes a model makes most (a number as text, a bound passed, a misspelt member, a plain-http
# media URL) are refused before they cost a round trip.
CASES = [
    ("tellwyn_usage_daily", {"days": 30}, True),
    ("tellwyn_usage_daily", {"days": 365}, True),
    ("tellwyn_usage_daily", {"days": 366}, False),
    ("tellwyn_usage_daily", {"days": "30"}, False),
    ("tellwyn_usage_daily", {"day": 30}, False),
    ("tellwyn_usage_by_agent", {"period": "month", "tz": "America/New_York"}, True),
    ("tellwyn_usage_by_agent", {"period": "fortnight"}, False),
    ("tellwyn_create_agent", {"name": "A", "voiceSpeed": 2.5}, False),
    ("tellwyn_place_call", {"agentId": "a", "toNumber": "4155550100"}, False),
    ("tellwyn_send_message", dict(good, media_urls=["http://x"]), False),
    ("tellwyn_list_number_messages", {"number_id": "n", "after": "2026-01-02T03:04:05Z"}, True),
    ("tellwyn_list_number_messages", {"number_id": "n", "after": "yesterday"}, False),
    ("tellwyn_update_agent", {"agent_id": "a", "beginMessage": "Hi"}, True),
]
for tool, call, accepted in CASES:
    errors = list(jsonschema.Draft202012Validator(schemas[tool]).iter_errors(call))
    if accepted == bool(errors):
        print(f"{tool} {call}: {'refused' if errors else 'accepted'}", file=sys.stderr)
        failures += 1

if failures:
    sys.exit(1)
print("schema: 3 formats, 54 tools each, every input schema valid (drafts 2020-12 and 7)")
