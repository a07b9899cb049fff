"""The installer's insertion and block-removal functions written the plain
way in Python: a second opinion on the extension module's output."""


def add_code_after_line(file_path, code_to_add, target_line):
    return _insert(file_path, code_to_add, target_line, follow=0)


def add_code_after_two_lines(file_path, code_to_add, target_line):
    return _insert(file_path, code_to_add, target_line, follow=1)


def add_code_after_three_lines(file_path, code_to_add, target_line):
    return _insert(file_path, code_to_add, target_line, follow=3)


def _insert(file_path, code_to_add, target_line, follow):
    try:
        with open(file_path, "r") as f:
            lines = f.readlines()
        new_lines = []
        found = False
        skip = 0
        for i, line in enumerate(lines):
            if skip:
                skip -= 1
                continue
            new_lines.append(line)
            if not found and target_line in line:
                if follow == 0:
                    if line.endswith("\n"):
                        new_lines[-1] = line.rstrip("\n")
                elif i + follow < len(lines):
                    new_lines.extend(lines[i + 1 : i + 1 + follow])
                    skip = follow
                new_lines.append(code_to_add)
                found = True
        if not found:
            print(f"Target line '{target_line}' not found in file. Code not added.")
            return
        with open(file_path, "w") as f:
            f.writelines(new_lines)
    except Exception as e:
        print(f"An error occurred: {e}")


def delete_blocks_from_html_file(file_path, start_markers):
    _delete(file_path, start_markers, "<div", "</div>")


def delete_blocks_from_js_file(file_path, start_markers):
    _delete(file_path, start_markers, "{", "}")


def _delete(file_path, start_markers, opening, closing):
    with open(file_path, "r") as f:
        lines = f.readlines()
    new_lines = []
    in_block = False
    balance = 0
    for line in lines:
        if any(marker in line for marker in start_markers):
            in_block = True
            balance = 0
        if in_block:
            balance += line.count(opening) - line.count(closing)
            if balance <= 0:
                in_block = False
        else:
            new_lines.append(line)
    with open(file_path, "w") as f:
        f.writelines(new_lines)
