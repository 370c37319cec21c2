#!/usr/bin/env python3
"""Runs "json.code" over every sample in tests/testdata/json_code through the real program and hands the
results to the real compilers: the TypeScript declarations must type-check the sample under tsc --strict, the Go
declarations must pass go vet and decode the sample with encoding/json, the JavaScript constant must parse and
equal the sample, and the Python literal must compile and equal the sample.

Usage: json_code_compile.py LARKSPAN_PROGRAM SOURCE_DIR
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

LANGUAGES = ("TypeScript", "Go", "JavaScript", "Python")


def run(command, cwd=None, env=None):
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"FAILED: {' '.join(map(str, command))}\n{done.stdout}\n{done.stderr}")
    return done.stdout


def generate(program, work, text, language, root):
    args = work / "args.json"
    args.write_text(json.dumps({"text": text, "language": language, "root": root}), encoding="utf-8")
    return json.loads(run([program, "op", "json.code", f"@{args}"]))


def main():
    program, source = sys.argv[1], pathlib.Path(sys.argv[2])
    samples = sorted((source / "tests/testdata/json_code").glob("*.json"))
    if not samples:
        sys.exit("no samples found")
    tsc = source / "web/node_modules/.bin/tsc"
    if not tsc.exists():
        sys.exit(f"{tsc} is missing (npm ci in web/ installs it)")
    for tool in ("go", "node"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/setup installs it)")

    work = pathlib.Path(tempfile.mkdtemp(prefix="larkspan-json-code-"))
    try:
        for folder in ("ts", "go", "js", "py"):
            (work / folder).mkdir()
        go_types, go_checks, js_checks = ["package main\n"], [], []
        for index, path in enumerate(samples, 1):
            text = path.read_text(encoding="utf-8")
            root = f"Sample{index:02d}"
            code = {language: generate(program, work, text, language, root) for language in LANGUAGES}
            # The sample as JavaScript/TypeScript source: duplicate keys resolved the way JSON.parse resolves them.
            literal = json.dumps(json.loads(text), ensure_ascii=False)

            (work / "ts" / f"{path.stem}.ts").write_text(
                f"{code['TypeScript']}\nexport const sample: {root} = {literal};\n", encoding="utf-8")

            go_types.append(code["Go"])
            # Go's decoder does not let a later duplicate key replace an earlier one, so it reads the resolved
            # sample, all ASCII so that it can sit in a raw string literal.
            go_text = json.dumps(json.loads(text))
            assert "`" not in go_text, f"{path.name}: the Go check embeds the sample as a raw string"
            go_checks.append(
                f"\t{{\n\t\tvar v {root}\n\t\tif err := json.Unmarshal([]byte(`{go_text}`), &v); err != nil {{\n"
                f"\t\t\tfailures = append(failures, \"{path.name}: \"+err.Error())\n\t\t}}\n\t}}\n")

            js = work / "js" / f"{path.stem}.mjs"
            js.write_text(code["JavaScript"] + "\n", encoding="utf-8")
            run(["node", "--check", js])
            js_checks.append((js.as_uri(), root, text, path.name))

            py = work / "py" / f"{path.stem}.py"
            py.write_text(code["Python"] + "\n", encoding="utf-8")
            run([sys.executable, "-m", "py_compile", py])
            scope = {}
            exec(compile(py.read_text(encoding="utf-8"), str(py), "exec"), scope)
            # JSON numbers are doubles on the way in, so compare them as floats.
            if scope[root] != json.loads(text, parse_int=float):
                sys.exit(f"FAILED: {path.name}: the Python literal differs from the sample:\n{code['Python']}")

        run([tsc, "--noEmit", "--strict", "--target", "es2020", "--module", "esnext",
             *sorted((work / "ts").glob("*.ts"))], cwd=work)

        go = work / "go"
        (go / "go.mod").write_text("module jsoncode\n\ngo 1.18\n")
        (go / "types.go").write_text("\n".join(go_types))
        (go / "main.go").write_text(
            "package main\n\nimport (\n\t\"encoding/json\"\n\t\"fmt\"\n\t\"os\"\n)\n\nfunc main() {\n"
            "\tvar failures []string\n" + "".join(go_checks) +
            "\tfor _, f := range failures {\n\t\tfmt.Println(f)\n\t}\n\tif len(failures) > 0 {\n\t\tos.Exit(1)\n\t}\n"
            "\tfmt.Println(\"ok\")\n}\n")
        env = dict(os.environ, HOME=str(work), GOCACHE=str(work / "gocache"), GOPATH=str(work / "gopath"),
                   GOPROXY="off", GOFLAGS="-mod=mod", GOTOOLCHAIN="local", GO111MODULE="on")
        run(["go", "vet", "."], cwd=go, env=env)
        if run(["go", "run", "."], cwd=go, env=env).strip() != "ok":
            sys.exit("FAILED: go run did not report ok")

        script = "import assert from 'node:assert/strict';\nconst cases = " + json.dumps(js_checks) + ";\n" \
            "for (const [url, root, text, name] of cases) {\n" \
            "  const module = await import(url);\n" \
            "  assert.equal(JSON.stringify(module[root]), JSON.stringify(JSON.parse(text)), name);\n" \
            "}\nconsole.log('ok');\n"
        (work / "check.mjs").write_text(script, encoding="utf-8")
        if run(["node", work / "check.mjs"]).strip() != "ok":
            sys.exit("FAILED: the JavaScript constants differ from the samples")
        print(f"{len(samples)} samples: TypeScript, Go, JavaScript and Python outputs compile and match")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
