/*
 * Builds the script as text: a prologue that deletes the script's own file and restores values,
 * the tracked names, the fixed body, then the startup script. When run, the body keeps the
 * session's prompt and PSConsoleHostReadLine in one global table, and the replacements call the
 * saved ones. The read-line wrapper sets Running and writes 633;C for a line that is not blank;
 * the next prompt clears it and writes 633;D with 0 or 1. Each prompt also makes a new token from
 * the process id and a counter, which the F12,q snapshot repeats.
 */
#include "terminal/powershell_integration.hpp"
#include "terminal/script_text.hpp"

#include <string_view>

namespace pallex::terminal {
namespace {

// The body after the restore lines and the tracked names. @SECRET_WORDS@,
// @PREFIXES@ and @SESSION_NAMES@ stand for the name filter.
constexpr std::string_view kBody = R"PALLEX_PS(if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage' -or (Test-Path -LiteralPath 'variable:global:__PallexState')) { return }
$global:OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::InputEncoding = $global:OutputEncoding
[Console]::OutputEncoding = $global:OutputEncoding
if (-not (Get-Module -Name PSReadLine)) { Import-Module PSReadLine -ErrorAction SilentlyContinue }
$global:__PallexState = @{
    Prompt = $function:prompt
    ReadLine = $function:PSConsoleHostReadLine
    Running = $false
    Counter = 0
    Token = ''
    FreeType = $false
}

function global:__PallexOsc([string]$Value) {
    [Console]::Write([string][char]0x1b + ']' + $Value + [string][char]7)
}

function global:__PallexEncode([string]$Text) {
    [Uri]::EscapeDataString($Text)
}

function global:__PallexEnvironment {
    $names = @($global:__PallexEnvironmentNames)
    if ($global:__PallexEnvironmentMode -eq 'blacklist') {
        $excluded = @($global:__PallexEnvironmentNames)
        $names = @([Environment]::GetEnvironmentVariables().Keys | ForEach-Object { [string]$_ } | Sort-Object -CaseSensitive | Where-Object {
            $upper = $_.ToUpperInvariant()
            ($_ -cmatch '^[A-Za-z_][A-Za-z0-9_]{0,63}$') -and
            ($upper -cnotmatch '@SECRET_WORDS@') -and
            ($upper -cnotmatch '^(@PREFIXES@)') -and
            (-not (@(@SESSION_NAMES@) -ccontains $upper)) -and
            (-not ($excluded -contains $_))
        })
    } elseif ($names.Count -eq 0) {
        return
    }
    __PallexOsc '633;PallexEnv;begin'
    $size = 0
    foreach ($name in $names) {
        $value = [Environment]::GetEnvironmentVariable($name)
        if ($null -eq $value) { continue }
        $bytes = [System.Text.Encoding]::UTF8.GetByteCount($value)
        if ($bytes -gt @ENV_VALUE_MAX@) { continue }
        $size += $bytes
        if ($size -gt @ENV_TOTAL_MAX@) { break }
        __PallexOsc ('633;PallexEnv;' + $name + ';' + (__PallexEncode $value))
    }
    __PallexOsc '633;PallexEnv;end'
}

function global:__PallexFreeTypeSupported {
    if (-not $global:__PallexState.FreeType) { return $false }
    try {
        if ((Get-PSReadLineOption).EditMode -eq 'Vi') { return $false }
        $wanted = [ordered]@{ 'F12,q' = 'PallexQuery'; 'F12,l' = 'BackwardChar'; 'F12,r' = 'ForwardChar'; 'F12,d' = 'DeleteChar' }
        $bound = @(Get-PSReadLineKeyHandler -Bound)
        foreach ($chord in $wanted.Keys) {
            $handler = $bound | Where-Object { $_.Key -eq $chord } | Select-Object -First 1
            if ($null -eq $handler) { return $false }
            if ($handler.Function -ne $wanted[$chord] -and $handler.Description -ne $wanted[$chord]) { return $false }
        }
        return $true
    } catch {
        return $false
    }
}

function global:__PallexSnapshot {
    $token = $global:__PallexState.Token
    if (-not (__PallexFreeTypeSupported)) {
        __PallexOsc ('633;PallexFreeType;blocked;' + $token)
        return
    }
    $line = $null
    $cursor = $null
    [Microsoft.PowerShell.PSConsoleReadLine]::GetBufferState([ref]$line, [ref]$cursor)
    if ([System.Text.Encoding]::UTF8.GetByteCount($line) -gt @LINE_SNAPSHOT_MAX@ -or $line -match '[\uD800-\uDFFF]') {
        __PallexOsc ('633;PallexFreeType;blocked;' + $token)
        return
    }
    __PallexOsc ('633;PallexFreeType;snapshot;' + $token + ';' + (__PallexEncode $line.Substring(0, $cursor)) + ';' + (__PallexEncode $line.Substring($cursor)))
}

if ($global:__PallexState.ReadLine -and (Get-Module -Name PSReadLine)) {
    function global:PSConsoleHostReadLine {
        $line = & $global:__PallexState.ReadLine
        if (-not [string]::IsNullOrWhiteSpace($line)) {
            $global:__PallexState.Running = $true
            __PallexOsc '633;C'
        }
        $line
    }
    try {
        $taken = @(Get-PSReadLineKeyHandler -Bound | Where-Object { $_.Key -eq 'F12' -or $_.Key -like 'F12,*' })
        if ($taken.Count -eq 0) {
            Set-PSReadLineKeyHandler -Chord 'F12,q' -BriefDescription PallexQuery -ScriptBlock { __PallexSnapshot }
            Set-PSReadLineKeyHandler -Chord 'F12,l' -Function BackwardChar
            Set-PSReadLineKeyHandler -Chord 'F12,r' -Function ForwardChar
            Set-PSReadLineKeyHandler -Chord 'F12,d' -Function DeleteChar
            $global:__PallexState.FreeType = $true
        }
    } catch {
        $global:__PallexState.FreeType = $false
    }
}

function global:prompt {
    $succeeded = $?
    Set-StrictMode -Off
    $state = $global:__PallexState
    if ($state.Running) {
        $state.Running = $false
        __PallexOsc ('633;D;' + $(if ($succeeded) { '0' } else { '1' }))
    }
    $location = $ExecutionContext.SessionState.Path.CurrentLocation
    if ($location.Provider.Name -eq 'FileSystem') {
        $path = $location.ProviderPath.Replace('\', '/')
        if (-not $path.StartsWith('/')) { $path = '/' + $path }
        __PallexOsc ('7;file://localhost' + (__PallexEncode $path).Replace('%2F', '/'))
    }
    __PallexEnvironment
    __PallexOsc '633;A'
    if (-not $succeeded) { Write-Error -Message 'Pallex command status' -ErrorAction Ignore }
    $text = ''
    if ($state.Prompt) { $text = @(& $state.Prompt) -join '' }
    if ([string]::IsNullOrEmpty($text)) { $text = 'PS> ' }
    $state.Counter++
    $state.Token = "${PID}:$($state.Counter)"
    $line = if (__PallexFreeTypeSupported) { 'ready;' + $state.Token + ';powershell' } else { 'blocked;' + $state.Token }
    $text + [string][char]0x1b + ']633;B' + [string][char]7 + [string][char]0x1b + ']633;PallexFreeType;' + $line + [string][char]7
}
)PALLEX_PS";

// Items a and b give a|b with "|" unquoted, and 'a','b' with "," quoted. Unquoted items land
// inside a regular expression in a single-quoted PowerShell string, so they must hold no quote,
// and any pattern character in them acts as one.
template <class List>
std::string joined(const List& items, std::string_view sep, bool quoted) {
  std::string out;
  for (std::string_view item : items) {
    if (!out.empty()) out += sep;
    out += quoted ? powershell_single_quote(std::string(item)) : std::string(item);
  }
  return out;
}

std::string body() {
  std::string text(kBody);
  // The script upper-cases a variable's name and then matches with case, so entries of all three
  // lists must be upper case to take effect. Secret words match anywhere in a name: an entry KEY
  // would hide MY_KEY_FILE.
  replace_all(text, "@SECRET_WORDS@", joined(kSecretNameWords, "|", false));
  // These follow a ^ in the script, so they match only at the start of a name.
  replace_all(text, "@PREFIXES@", joined(kShellNamePrefixes, "|", false));
  // This placeholder stands in code, inside @( ), and not in a pattern, so each name needs its own
  // quotes and a comma between.
  replace_all(text, "@SESSION_NAMES@", joined(kSessionNames, ",", true));
  // The size placeholders, such as @ENV_VALUE_MAX@, are still in the text here. The script
  // compares byte counts with them, so they must become plain numbers.
  fill_script_limits(text);
  return text;
}

}  // namespace

// Works on bytes and copies everything but quotes unchanged; $, backticks and line breaks need no
// escape in a single-quoted literal. For example, it's becomes 'it''s', and empty text becomes ''.
std::string powershell_single_quote(const std::string& text) {
  std::string out = "'";
  // The length test keeps a sequence cut off at the end from being read past; its bytes are copied
  // singly. The third byte is compared as unsigned because 0x98 is negative where char is signed.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // The whole character is repeated, not its last byte: E2 80 99 becomes E2 80 99 E2 80 99,
      // which PowerShell reads back as one quote.
      const std::string quote = text.substr(i, 3);
      out += quote + quote;
      // Together with the loop's own step this passes all three bytes.
      i += 2;
    } else if (text[i] == '\'') {
      out += "''";
    } else {
      out += text[i];
    }
  }
  out += '\'';
  return out;
}

std::string build_powershell_integration(const EnvironmentSettings& environment,
                                         const std::optional<std::string>& startup_script) {
  // Windows PowerShell reads a script without this mark in the system's legacy code page, which
  // would garble non-ASCII values.
  std::string out = "\xEF\xBB\xBF";
  // PowerShell parses the whole file before running it, so the script can remove itself first and
  // still finish. A failed removal is ignored.
  out += "Remove-Item -LiteralPath $PSCommandPath -Force -ErrorAction SilentlyContinue\n";
  // These lines precede the body because its first line returns early when the state table already
  // exists. The two-argument call changes only the running process and what it starts, not the
  // stored user environment.
  for (const auto& [name, value] : select_restore_environment(environment))
    out += "[Environment]::SetEnvironmentVariable(" + powershell_single_quote(name) + ", " +
           powershell_single_quote(value) + ")\n";
  // Without this line the variable is not set here, and the body treats the names as the list to
  // report. In blacklist mode the same names are the ones left out.
  if (environment.blacklist()) out += "$global:__PallexEnvironmentMode = 'blacklist'\n";
  std::string names;
  for (const auto& name : tracked_env_names(environment.names)) {
    if (!names.empty()) names += ",";
    names += powershell_single_quote(name);
  }
  // The @( ) keeps this an array for no names or one. With none it is @(), whose Count of 0 makes
  // the body skip the environment marks unless the mode is blacklist.
  out += "$global:__PallexEnvironmentNames = @(" + names + ")\n";
  out += body();
  out += "\n";
  // Added unquoted because it is code, and after the body so that it follows the wrapping of the
  // prompt.
  if (startup_script && !startup_script->empty()) out += *startup_script + "\n";
  return out;
}

}  // namespace pallex::terminal
