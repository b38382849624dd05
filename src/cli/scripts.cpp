// Completion scripts for bash, zsh, fish and PowerShell. Each one only
// gathers the words before the cursor, calls the program back with the
// hidden request command and hands the answer to its shell; which words fit
// is decided by the program itself (completion.cpp).
//
// The words are passed to the program as typed and never run through
// `eval`: completing a line must not run what is written on it.
#include <string>

#include "cli/command_impl.hpp"

namespace burrow::cli {

namespace {

// Placeholders: @NAME@ the program, @ID@ the same as a shell identifier,
// @REQUEST@ the request command (with or without descriptions).
std::string Fill(std::string_view tmpl, const Command& root, bool descriptions) {
  // Name() is the first word of the root's use, so the scripts register and call the program under
  // that word.
  const std::string name = root.impl().Name();
  std::string id = name;
  // Any character outside ASCII letters and digits becomes an underscore, so "my-tool" gives
  // "my_tool" and names such as __my_tool_complete are valid shell identifiers.
  for (char& c : id) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) c = '_';
  }
  // Scripts made without descriptions call the alias whose answer carries names only.
  const std::string request(descriptions ? kCompleteRequest : kCompleteRequestNoDesc);
  std::string out;
  out.reserve(tmpl.size() + 256);
  // Placeholders are matched only where an '@' starts; any other '@' is copied as it is, and
  // inserted text is not scanned again. The steps 6, 4 and 9 are the lengths of "@NAME@", "@ID@"
  // and "@REQUEST@".
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '@') {
      const std::string_view rest = tmpl.substr(i);
      if (rest.starts_with("@NAME@")) { out += name; i += 6; continue; }
      if (rest.starts_with("@ID@")) { out += id; i += 4; continue; }
      if (rest.starts_with("@REQUEST@")) { out += request; i += 9; continue; }
    }
    out += tmpl[i++];
  }
  return out;
}

// The words passed to the program are rebuilt from COMP_LINE rather than taken from COMP_WORDS,
// and the last one is the current word up to the cursor. For the line "prog --relay=wss", cur is
// "--relay=wss" and piece is "wss", so the prefix "--relay=" is cut from each candidate. Bit 1
// stops, bit 2 turns on nospace, and with no candidates file names are offered unless bit 4 is
// set. Several candidates with descriptions become "name  (description)" entries, cut with "..."
// to fit COLUMNS (80 when unset); with less than 10 columns of room the names stand alone.
constexpr std::string_view kBash = R"BASH(# bash completion for @NAME@                              -*- shell-script -*-
#
# Load it into the current shell:
#   source <(@NAME@ completion bash)
# or, for every new shell, save it in the bash-completion directory, e.g.
#   @NAME@ completion bash > /etc/bash_completion.d/@NAME@
# Needs bash 4.3 or later.

__@ID@_complete() {
    COMPREPLY=()
    local rest="${COMP_LINE:0:COMP_POINT}" lead w i cur piece prefix prog line
    local directive name desc width=0 cols room
    local -a words out names descs

    # The words up to the cursor as the program sees them. bash breaks words
    # at the characters of COMP_WORDBREAKS ("--relay=wss://h" arrives as
    # "--relay" "=" "wss" ":" "//h"); pieces that touch in the line are one
    # word again. Only the part of the current word before the cursor counts.
    for ((i = 0; i <= COMP_CWORD; i++)); do
        w="${COMP_WORDS[i]}"
        lead="${rest%%[![:space:]]*}"
        rest="${rest:${#lead}}"
        if ((i == COMP_CWORD)); then
            w="$rest"
        else
            rest="${rest:${#w}}"
        fi
        if ((i > 0 && ${#lead} == 0)); then
            words[${#words[@]}-1]+="$w"
        else
            words+=("$w")
        fi
    done
    ((${#words[@]} >= 2)) || return 0
    piece="$w"
    cur="${words[${#words[@]}-1]}"
    # What bash replaces is the last piece only; candidates lose the rest.
    prefix="${cur:0:${#cur}-${#piece}}"

    prog="${words[0]}"
    [[ $prog == "~/"* ]] && prog="$HOME/${prog:2}"
    mapfile -t out < <("$prog" @REQUEST@ "${words[@]:1:${#words[@]}-2}" "$cur" 2>/dev/null)

    ((${#out[@]})) || return 0
    line="${out[${#out[@]}-1]}"
    [[ $line =~ ^:([0-9]+)$ ]] || return 0
    directive="${BASH_REMATCH[1]}"
    unset "out[${#out[@]}-1]"
    ((directive & 1)) && return 0
    ((directive & 2)) && compopt -o nospace 2>/dev/null

    if ((${#out[@]} == 0)); then
        if ((!(directive & 4))); then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$piece")
        fi
        return 0
    fi

    for line in "${out[@]}"; do
        name="${line%%$'\t'*}"
        desc=""
        [[ $line == *$'\t'* ]] && desc="${line#*$'\t'}"
        [[ -n $prefix && $name == "$prefix"* ]] && name="${name:${#prefix}}"
        names+=("$name")
        descs+=("$desc")
        ((${#name} > width)) && width=${#name}
    done

    # One candidate is inserted as it is. Several are listed, each with its
    # description; what bash inserts then is their common beginning, which
    # ends inside the names. Menu completion (COMP_TYPE 37) inserts whole
    # entries, so it gets the bare names.
    if ((${#names[@]} == 1)) || [[ ${COMP_TYPE:-9} == 37 ]]; then
        COMPREPLY=("${names[@]}")
        return 0
    fi
    cols="${COLUMNS:-80}"
    for ((i = 0; i < ${#names[@]}; i++)); do
        desc="${descs[i]}"
        room=$((cols - width - 6))
        if [[ -z $desc ]] || ((room < 10)); then
            COMPREPLY+=("${names[i]}")
            continue
        fi
        ((${#desc} > room)) && desc="${desc:0:room-3}..."
        printf -v line '%-*s  (%s)' "$width" "${names[i]}" "$desc"
        COMPREPLY+=("$line")
    done
    return 0
}

complete -F __@ID@_complete @NAME@
)BASH";

// The program gets the words between the command and the cursor word, then $PREFIX, the typed part
// of the current word. An answer whose last line is not ":" and digits returns status 1, as does
// bit 1; bit 2 becomes -S '' so no suffix is added. Colons in names are escaped for _describe and
// empty lines are skipped. With no candidates, _files runs unless bit 4 is set. The closing test
// lets the same text work both autoloaded from $fpath and sourced.
constexpr std::string_view kZsh = R"ZSH(#compdef @NAME@
# zsh completion for @NAME@
#
# Load it into the current shell:
#   source <(@NAME@ completion zsh)
# or, for every new shell, save it as "_@NAME@" in a directory of $fpath
# (compinit must run in .zshrc).

_@ID@() {
    local prog=${words[1]/#\~/$HOME}
    local -a out candidates opts
    local line name desc directive

    # Words before the cursor, then the part of the current word before it.
    out=("${(@f)$("$prog" @REQUEST@ "${(@)words[2,CURRENT-1]}" "$PREFIX" 2>/dev/null)}")
    line=${out[-1]}
    [[ $line == :<-> ]] || return 1
    directive=${line#:}
    out=("${(@)out[1,-2]}")
    (( directive & 1 )) && return 1
    (( directive & 2 )) && opts=(-S '')

    for line in "${out[@]}"; do
        [[ -n $line ]] || continue
        name=${line%%$'\t'*}
        # _describe reads "name:description"; a colon in the name is escaped.
        name=${name//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            desc=${line#*$'\t'}
            candidates+=("$name:$desc")
        else
            candidates+=("$name")
        fi
    done

    if (( ${#candidates} )); then
        _describe -t values 'completions' candidates "${opts[@]}"
        return
    fi
    (( directive & 4 )) && return 1
    _files
}

# Autoloaded from $fpath the file is the function's body; sourced, it
# registers the function.
if [[ ${funcstack[1]} == _@ID@ ]]; then
    _@ID@ "$@"
else
    compdef _@ID@ @NAME@
fi
)ZSH";

// commandline -opc gives the words before the cursor and -ct the current one; a leading "~/" in
// the program is expanded to $HOME. Bit 1 ends with no output. Candidate lines are printed
// unchanged, because fish splits them at the tab itself. With no candidates and bit 4 unset, paths
// matching the current word are offered. The two complete lines first erase any earlier rules for
// the program, then register the function with -f so that fish adds no file names of its own.
constexpr std::string_view kFish = R"FISH(# fish completion for @NAME@
#
# Load it into the current shell:
#   @NAME@ completion fish | source
# or, for every new shell, save it as
#   ~/.config/fish/completions/@NAME@.fish

function __@ID@_complete
    # Words before the cursor (the program first), then the current word.
    set -l words (commandline -opc)
    set -l cur (commandline -ct)
    set -l prog (string replace -r '^~/' "$HOME/" -- $words[1])
    set -e words[1]
    set -l out ($prog @REQUEST@ $words "$cur" 2>/dev/null)
    test (count $out) -gt 0; or return
    string match -qr '^:[0-9]+$' -- $out[-1]; or return
    set -l directive (string sub -s 2 -- $out[-1])
    set -e out[-1]
    test (math "bitand($directive, 1)") -eq 0; or return
    if test (count $out) -gt 0
        # fish reads "name<TAB>description" lines as they are.
        printf '%s\n' $out
    else if test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path "$cur"
    end
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(__@ID@_complete)'
)FISH";

// Registered for both the bare name and name.exe. The words are the texts of the command elements
// that end before the cursor, the first being the program. The directive is read from the last
// line. On bit 1, or on bit 4 with no candidates, an empty string is returned, while returning
// nothing lets PowerShell offer files. Each candidate becomes a ParameterValue result whose
// tooltip is its description, or its name when it has none.
constexpr std::string_view kPowerShell = R"PS(# powershell completion for @NAME@
#
# Load it into the current session:
#   @NAME@ completion powershell | Out-String | Invoke-Expression
# or, for every new session, add that line to your $PROFILE.

Register-ArgumentCompleter -Native -CommandName '@NAME@', '@NAME@.exe' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    # Elements that end before the cursor are the words already written; the
    # one the cursor touches is $wordToComplete.
    $elements = @($commandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -lt $cursorPosition })
    if ($elements.Count -eq 0) { return }
    $program = $elements[0].Extent.Text
    $words = @($elements | Select-Object -Skip 1 | ForEach-Object { $_.Extent.Text })

    # Before 7.3, and with the Legacy setting, PowerShell drops an empty
    # argument on its way to a native program; '""' arrives as one.
    $current = $wordToComplete
    if ($current -eq '') {
        $standard = ($PSVersionTable.PSVersion -ge [version]'7.3') -and ($PSNativeCommandArgumentPassing -ne 'Legacy')
        if (-not $standard) { $current = '""' }
    }

    $out = @(& $program @REQUEST@ @words $current 2>$null)
    if ($out.Count -eq 0 -or -not ($out[-1] -match '^:(\d+)$')) { return }
    $directive = [int]$Matches[1]
    $lines = @()
    if ($out.Count -gt 1) { $lines = $out[0..($out.Count - 2)] }
    # An empty answer that is not $null keeps PowerShell from offering files.
    if ($directive -band 1) { return '' }

    $results = @(foreach ($line in $lines) {
        $name, $desc = $line -split "`t", 2
        if (-not $desc) { $desc = $name }  # the tooltip must not be empty
        [System.Management.Automation.CompletionResult]::new(
            $name, $name, 'ParameterValue', $desc)
    })
    if ($results.Count -gt 0) { return $results }
    if ($directive -band 4) { return '' }
}
)PS";

}  // namespace

// All four script functions run the same substitution, so the output depends only on the root's
// name and the descriptions choice.
std::string BashScript(const Command& root, bool descriptions) {
  return Fill(kBash, root, descriptions);
}

std::string ZshScript(const Command& root, bool descriptions) {
  return Fill(kZsh, root, descriptions);
}

std::string FishScript(const Command& root, bool descriptions) {
  return Fill(kFish, root, descriptions);
}

std::string PowerShellScript(const Command& root, bool descriptions) {
  return Fill(kPowerShell, root, descriptions);
}

}  // namespace burrow::cli
