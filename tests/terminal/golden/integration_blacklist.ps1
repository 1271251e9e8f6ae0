Remove-Item -LiteralPath $PSCommandPath -Force -ErrorAction SilentlyContinue
[Environment]::SetEnvironmentVariable('EDITOR', 'code ’’x')
[Environment]::SetEnvironmentVariable('TEMP', 'it''s')
$global:__PallexEnvironmentMode = 'blacklist'
$global:__PallexEnvironmentNames = @('PATH','TEMP')
if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage' -or (Test-Path -LiteralPath 'variable:global:__PallexState')) { return }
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
            ($upper -cnotmatch 'TOKEN|SECRET|PASSWORD|PASSWD|CREDENTIAL|PRIVATE|AUTH|COOKIE|SESSION|KEY') -and
            ($upper -cnotmatch '^(SSH_|PALLEX_|LD_|DYLD_|BASH|ZSH|FISH|PROMPT|PS)') -and
            (-not (@('ENV','ZDOTDIR','HOME','USER','LOGNAME','SHELL','TERM','COLORTERM','PWD','OLDPWD','SHLVL','_') -ccontains $upper)) -and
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
        if ($bytes -gt 8192) { continue }
        $size += $bytes
        if ($size -gt 32768) { break }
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
    if ([System.Text.Encoding]::UTF8.GetByteCount($line) -gt 32768 -or $line -match '[\uD800-\uDFFF]') {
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

Write-Host hi
Set-Location ~
