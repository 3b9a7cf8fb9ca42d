; The Windows installer (built by scripts/package-windows with Debian's NSIS):
; puts local-server.exe under Program Files, makes it the service
; local-server (started with Windows, started again after a failure or after
; an update ends it), starts it and opens TCP 443 and UDP 5353 in the
; firewall. The uninstaller takes all of that away and leaves the data folder
; (%ProgramData%\Tulko, and the device seed in %ProgramData%\TulkoAparelho):
; the records and the keys outlive the program.
;   makensis -DPROGRAM=local-server.exe -DVERSION=x.y.z -DOUTFILE=setup.exe local-server.nsi
; (-DCOMPRESSOR=zlib packs a large test build quickly). /S installs or
; uninstalls without a window; a failed step ends it with code 2.

Unicode true
Target amd64-unicode
!ifndef COMPRESSOR
  !define COMPRESSOR "/SOLID lzma"
!endif
SetCompressor ${COMPRESSOR}
!include LogicLib.nsh

!define SERVICE "local-server"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tulko"
!define RULE_HTTPS "Tulko local-server HTTPS"
!define RULE_MDNS "Tulko local-server mDNS"

Name "Tulko local-server ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tulko"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Runs a system tool and leaves its exit code in $0.
!macro Run command
  nsExec::ExecToLog '${command}'
  Pop $0
!macroend

Section "local-server"
  SetShellVarContext all
  ; An installed service is stopped (net waits for it; with no service it
  ; fails harmlessly) and its image renamed away as a self-update does, so
  ; the new one is written even while the old process is still ending. The
  ; program removes that image when it starts.
  !insertmacro Run '"$SYSDIR\net.exe" stop ${SERVICE}'
  SetOutPath "$INSTDIR"
  Delete "$INSTDIR\local-server.exe.novo"
  Rename "$INSTDIR\local-server.exe" "$INSTDIR\local-server.exe.novo"
  ClearErrors
  File "/oname=local-server.exe" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${If} ${Errors}
    SetErrorLevel 2
    Abort "the program could not be written to $INSTDIR"
  ${EndIf}

  ; The image path quoted, so that a space in it never makes Windows try a
  ; shorter path (C:\Program.exe) first.
  !insertmacro Run '"$SYSDIR\sc.exe" create ${SERVICE} binPath= "\"$INSTDIR\local-server.exe\"" start= auto DisplayName= "Tulko local-server"'
  ${If} $0 != 0
    ; Already there from an earlier install, which used this same folder:
    ; kept with the start type it has now.
    !insertmacro Run '"$SYSDIR\sc.exe" query ${SERVICE}'
    ${If} $0 != 0
      SetErrorLevel 2
      Abort "the service ${SERVICE} could not be created ($0)"
    ${EndIf}
  ${EndIf}
  ; The program ends without reporting a stop after an update or a new
  ; certificate, which the service manager counts as a failure: these
  ; actions start it again, as they do after a crash.
  !insertmacro Run '"$SYSDIR\sc.exe" failure ${SERVICE} reset= 86400 actions= restart/5000/restart/5000/restart/5000'
  ${If} $0 != 0
    SetErrorLevel 2
    Abort "the restart of ${SERVICE} after a failure could not be set ($0)"
  ${EndIf}

  ; A rule of an earlier install is replaced, not doubled. A firewall that
  ; refuses (another product manages it) leaves the service running: the
  ; details say which rule is missing.
  !insertmacro Run '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${RULE_HTTPS}"'
  !insertmacro Run '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${RULE_MDNS}"'
  !insertmacro Run '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${RULE_HTTPS}" dir=in action=allow protocol=TCP localport=443 program="$INSTDIR\local-server.exe" enable=yes'
  ${If} $0 != 0
    DetailPrint "the firewall rule for TCP 443 could not be added ($0)"
  ${EndIf}
  !insertmacro Run '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${RULE_MDNS}" dir=in action=allow protocol=UDP localport=5353 program="$INSTDIR\local-server.exe" enable=yes'
  ${If} $0 != 0
    DetailPrint "the firewall rule for UDP 5353 could not be added ($0)"
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tulko local-server"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'

  !insertmacro Run '"$SYSDIR\sc.exe" start ${SERVICE}'
  ${If} $0 != 0
    SetErrorLevel 2
    Abort "the service ${SERVICE} did not start ($0)"
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  !insertmacro Run '"$SYSDIR\net.exe" stop ${SERVICE}'
  !insertmacro Run '"$SYSDIR\sc.exe" delete ${SERVICE}'
  !insertmacro Run '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${RULE_HTTPS}"'
  !insertmacro Run '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${RULE_MDNS}"'
  ; The stopped process may hold its image a moment longer. The image a
  ; self-update left behind goes too; the data folder stays.
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\local-server.exe"
    ${IfNot} ${Errors}
    ${OrIf} $1 >= 20
      ${ExitDo}
    ${EndIf}
    Sleep 500
    IntOp $1 $1 + 1
  ${Loop}
  ${If} ${Errors}
    Delete /REBOOTOK "$INSTDIR\local-server.exe"
  ${EndIf}
  Delete "$INSTDIR\local-server.exe.novo"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
