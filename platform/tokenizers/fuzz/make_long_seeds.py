#!/usr/bin/env python3
"""Writes the long seeds of the tokenizer-configuration fuzz target: a long chat template, many
added tokens, deep nesting and a long template file, from which libFuzzer mutates up to the
-max_len of the target's options. The parts are tokenizer_config.json, special_tokens_map.json,
chat_template.json and chat_template.jinja, each after a NUL byte.
    python3 platform/tokenizers/fuzz/make_long_seeds.py
"""
import json
import pathlib

corpus = pathlib.Path(__file__).resolve().parent / "corpus" / "TokenizerConfig"


def write(name, *parts):
    (corpus / name).write_bytes(b"\0".join(p.encode() for p in parts))


branches = "".join(f"{{% elif m.role == 'role{i}' %}}[{i}]{{{{ m.content | trim }}}}"
                   for i in range(600))
template = ("{{ bos_token }}{% for m in messages %}{% if m.role == 'system' %}S:{{ m.content }}"
            + branches + "{% else %}{{ m.role }}: {{ m.content }}{% endif %}{% endfor %}")
write("long_chat_template", json.dumps({"eos_token": "</s>", "chat_template": template}))
write("many_added_tokens", json.dumps({
    "bos_token": "<s>", "eos_token": "</s>",
    "added_tokens_decoder": {str(7 + i): {"content": f"<extra_{i}>", "special": i % 2 == 0,
                                          "lstrip": False, "rstrip": False,
                                          "normalized": False, "single_word": False}
                             for i in range(400)},
    "additional_special_tokens": [f"<extra_{i}>" for i in range(0, 400, 2)]}))
write("deep_nesting", '{"eos_token": "</s>", "extra": ' + "[" * 4000 + "]" * 4000 + "}",
      '{"eos_token": {"content": "</s>"}}')
macros = "".join(f"{{% macro m{i}(x) %}}{{{{ x ~ '{i}' }}}}{{% endmacro %}}" for i in range(500))
write("long_template_file", json.dumps({"eos_token": "</s>"}), "{}", "{}",
      macros + "{% for m in messages %}{{ m0(m.content) }}{{ m499(m.role) }}{% endfor %}")
