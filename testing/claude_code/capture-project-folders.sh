#!/usr/bin/env bash
# Captures where the real Claude Code puts its files: it is started in
# folders whose paths hold what its folder rule changes (an underscore and a
# space, letters outside ASCII and beyond the Basic Multilingual Plane, a
# path over 200 characters, a symbolic link), once with its configuration
# folder in the home and once with CLAUDE_CONFIG_DIR, and each prompt is
# submitted so that it writes its transcript. Prints project_folders.txt.
#
#   testing/claude_code/capture-project-folders.sh PATH_TO_CLAUDE > testing/claude_code/project_folders.txt
#
# Offline: a tmux server of its own, a temporary HOME, the fake API key
# sk-ant-fake and an unreachable ANTHROPIC_BASE_URL (the turn fails; its
# prompt is written first).
set -euo pipefail
claude=$(realpath "${1:?usage: $0 PATH_TO_CLAUDE}")
root=$(mktemp -d /tmp/cc-folders-XXXXXX)
root=$(realpath "$root")
trap 'tmux -L cc-folders kill-server 2>/dev/null || true; rm -rf "$root"' EXIT
key=sk-ant-fake

long="$root/$(printf 'a%.0s' $(seq 120))/$(printf 'b%.0s' $(seq 120))"
mkdir -p "$root/my_app v2" "$root/café 🚀x" "$root/my_proj dir+x@y" "$long" "$root/real.dir"
ln -s "$root/real.dir" "$root/link"

# Seeds a home (and a configuration folder) as a user who has run Claude
# Code once has it: onboarding done, the key accepted, the folder trusted.
seed() { # json-file trusted-dir
  printf '{"hasCompletedOnboarding":true,"theme":"dark","customApiKeyResponses":{"approved":["%s"],"rejected":[]},"projects":{"%s":{"hasTrustDialogAccepted":true}}}' \
    "$key" "$2" >"$1"
}

# Runs claude in dir, submits a prompt, waits for its transcript, and
# prints the files it wrote relative to the home and the configuration
# folder.
run() { # label dir [config-dir]
  local label=$1 dir=$2 config=${3:-} home
  home=$(mktemp -d "$root/home-XXXXXX")
  local resolved
  resolved=$(realpath "$dir")
  if [[ -n $config ]]; then
    mkdir -p "$config"
    seed "$config/.claude.json" "$resolved"
  else
    seed "$home/.claude.json" "$resolved"
  fi
  local env=(env -i HOME="$home" PATH=/usr/bin:/bin TERM=xterm-256color ANTHROPIC_API_KEY=$key IS_SANDBOX=1
    ANTHROPIC_BASE_URL=http://127.0.0.1:9 DISABLE_AUTOUPDATER=1)
  [[ -n $config ]] && env+=(CLAUDE_CONFIG_DIR="$config")
  tmux -L cc-folders new-session -d -s cap -x 220 -y 50 -c "$dir" \
    "$(printf '%q ' "${env[@]}") $(printf '%q' "$claude")"
  local base=${config:-$home/.claude}
  for _ in $(seq 200); do
    if tmux -L cc-folders capture-pane -p -t cap | grep -q '❯'; then break; fi
    sleep 0.1
  done
  sleep 1
  tmux -L cc-folders send-keys -t cap -l "hello" && sleep 0.5 && tmux -L cc-folders send-keys -t cap Enter
  for _ in $(seq 200); do
    if compgen -G "$base/projects/*/*.jsonl" >/dev/null; then break; fi
    sleep 0.1
  done
  sleep 1
  local pid
  pid=$(ls "$base/sessions" 2>/dev/null | grep -E '^[0-9]+\.json$' | head -1 || true)
  printf '\n[%s]\nstarted in: %s\nresolved: %s\n' "$label" "$dir" "$resolved"
  [[ -n $config ]] && printf 'CLAUDE_CONFIG_DIR: %s\n' "$config"
  printf 'folder: %s\n' "$(ls "$base/projects" 2>/dev/null | head -1)"
  printf 'files:\n'
  (cd "$home" && find . \( -type f -o -type l \) | sed "s|^\./|  HOME/|") | sed -E 's/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/<id>/g; s/\/[0-9]+\.json$/\/<pid>.json/; s/\/[0-9]+\.[0-9a-f]+\.key$/\/<pid>.<hex>.key/' | grep -v -E '/(backups|statsig|todos|shell-snapshots|plugins|cache|debug|file-history|session-env|paste-cache|telemetry)/' | sort
  if [[ -n $config ]]; then
    (cd "$config" && find . \( -type f -o -type l \) | sed "s|^\./|  CLAUDE_CONFIG_DIR/|") | sed -E 's/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/<id>/g; s/\/[0-9]+\.json$/\/<pid>.json/; s/\/[0-9]+\.[0-9a-f]+\.key$/\/<pid>.<hex>.key/' | grep -v -E '/(backups|statsig|todos|shell-snapshots|plugins|cache|debug|file-history|session-env|paste-cache|telemetry)/' | sort
  fi
  [[ -n $pid ]] && printf 'session file names cwd: %s\n' "$(sed -E 's/.*"cwd":"([^"]*)".*/\1/' "$base/sessions/$pid")"
  tmux -L cc-folders kill-server 2>/dev/null || true
  sleep 0.3
}

"$claude" --version | sed 's/^/# /'
run underscore-space "$root/my_app v2"
run punctuation "$root/my_proj dir+x@y"
run non-ascii "$root/café 🚀x"
run long "$long"
run symlink "$root/link"
run config-dir "$root/my_app v2" "$root/config dir"
