#!/usr/bin/env python3
"""Writes the long seeds of the tool-call fuzz targets (the recovery scanner and the dialects):
inputs of tens of kilobytes, long strings, many calls and deep nesting, from which libFuzzer
mutates up to the -max_len of each target's options. The sizes keep each seed's replay within
about two seconds under the sanitizers, well inside the runs' 10-second limit for one input.
    python3 VantrelCommon/tools/fuzz/make_long_seeds.py
"""
import json
import pathlib

corpus = pathlib.Path(__file__).resolve().parent / "corpus"


def write(target, name, data):
    (corpus / target / name).write_bytes(data.encode() if isinstance(data, str) else data)


def chunked(text, size):
    """The recovery scanner's stream cut into chunks at 0x01 bytes."""
    return "\x01".join(text[i:i + size] for i in range(0, len(text), size))


# The recovery scanner: the first byte picks the format (byte % 13, 0 = json), the policy
# ((byte / 13) % 3) and the bound (65,536 bytes when (byte / 39) is even, else 64).
def scanner(name, selector, stream):
    write("TextToolCallRecoveryScanner", name, bytes([selector]) + stream.encode())


scanner("long_arguments_large_bound", 13,
        chunked('<tool_call>{"name": "f", "arguments": {"a": "' + "x" * 70000 + '"}}</tool_call>',
                4096))
calls = "".join(f'Step {i}: <tool_call>{{"name": "get_weather", "arguments": {{"days": {i}}}}}'
                f"</tool_call>\n" for i in range(150))
scanner("many_calls_in_chunks", 26, chunked(calls, 97))
scanner("deep_arguments", 0,
        '<tool_call>{"name": "f", "arguments": {"a": ' + "[" * 3000 + "]" * 3000 + "}}</tool_call>")
prose = "".join(f"Line {i} has {{braces}}, `code` and a [list] of {i % 7} items.\n"
                for i in range(80))
scanner("long_prose_with_fences", 78, chunked(prose + "```json\n{\"name\": \"f\"}\n```\n", 512))

# The dialects: one candidate text.
dialects = "ToolCallDialects"
write(dialects, "kimi_many_calls",
      "<|tool_calls_section_begin|>" + "".join(
          f"<|tool_call_begin|>functions.get_weather:{i}<|tool_call_argument_begin|>"
          f'{{"city": "c{i}", "days": {i}}}<|tool_call_end|>' for i in range(30))
      + "<|tool_calls_section_end|>")
write(dialects, "deep_json_arguments",
      '<tool_call>{"name": "f", "arguments": {"a": ' + "[" * 1000 + "]" * 1000 + "}}</tool_call>")
write(dialects, "pythonic_long_list",
      "[" + ", ".join(f"get_weather(city='c{i}', days={i}, tags=[{i}, {i + 1}])"
                      for i in range(60)) + "]")
write(dialects, "xml_long_parameter",
      "<tool_call>\n<function=get_weather>\n<parameter=city>\n" + "Paris " * 500
      + "\n</parameter>\n</function>\n</tool_call>")
write(dialects, "json_long_escaped_string",
      "<tool_call>" + json.dumps({"name": "get_weather",
                                  "arguments": {"city": "é\n\"\\" * 300}}) + "</tool_call>")
