; The Windows installer (built by scripts/package-windows with Debian's NSIS):
; puts local-server.exe under Program Files (or, on an upgrade, in the
; folder the installed program is in), makes it the service local-server
; (started with Windows, started again after a failure or after an update
; ends it), starts it and opens TCP 443 and UDP 5353 in the firewall. An
; install into another folder (/D=) moves the program: the service runs the
; new one and the old folder goes. The uninstaller takes all of that away
; and leaves the data folder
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
; An upgrade goes where the installed program is (the uninstaller's path,
; whose file name NSIS drops).
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "UninstallString"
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

; Deletes the program's files from a folder and the folder once empty; the
; data folder is elsewhere. A stopped service's process may hold its image a
; moment longer. The images a self-update or an upgrade left behind go too.
!macro RemoveProgram folder
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "${folder}\local-server.exe"
    ${IfNot} ${Errors}
    ${OrIf} $1 >= 20
      ${ExitDo}
    ${EndIf}
    Sleep 500
    IntOp $1 $1 + 1
  ${Loop}
  ${If} ${Errors}
    Delete /REBOOTOK "${folder}\local-server.exe"
  ${EndIf}
  Delete "${folder}\local-server.exe.novo"
  Delete "${folder}\local-server.exe.anterior"
  Delete "${folder}\uninstall.exe"
  RMDir /REBOOTOK "${folder}"
!macroend

Section "local-server"
  SetShellVarContext all
  ; An installed service is stopped (net waits for it; with no service it
  ; fails harmlessly) and its image renamed away as a self-update does, so
  ; the new one is written even while the old process is still ending. The
  ; program removes that image when it starts.
  !insertmacro Run '"$SYSDIR\net.exe" stop ${SERVICE}'
  ; The folder of an earlier install, from its uninstaller's path as
  ; written below ("FOLDER\uninstall.exe", quoted); empty when there is
  ; none or the value is not in that form.
  ReadRegStr $6 HKLM "${UNINSTALL_KEY}" "UninstallString"
  StrCpy $7 $6 1
  StrCpy $8 $6 "" -15
  StrCpy $5 ""
  ${If} $7 == '"'
  ${AndIf} $8 == '\uninstall.exe"'
    StrCpy $5 $6 -15 1
  ${EndIf}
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
  StrCpy $4 '"$INSTDIR\local-server.exe"'
  !insertmacro Run '"$SYSDIR\sc.exe" create ${SERVICE} binPath= "\"$INSTDIR\local-server.exe\"" start= auto DisplayName= "Tulko local-server"'
  ${If} $0 != 0
    ; Already there from an earlier install, maybe in another folder: kept
    ; with the start type it has now, and pointed at this program (through
    ; the service manager, which would not see a change made in the
    ; registry until the next boot).
    System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r2'
    System::Call 'advapi32::OpenServiceW(p r2, w "${SERVICE}", i 2) p.r3'
    System::Call 'advapi32::ChangeServiceConfigW(p r3, i -1, i -1, i -1, w r4, p 0, p 0, p 0, p 0, p 0, p 0) i.r0'
    System::Call 'advapi32::CloseServiceHandle(p r3)'
    System::Call 'advapi32::CloseServiceHandle(p r2)'
    ${If} $0 == 0
      SetErrorLevel 2
      Abort "the service ${SERVICE} could not be created or pointed at $INSTDIR"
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

  ; The earlier folder's program, now unused, goes (its data never was
  ; there); its uninstaller would not know of this folder.
  ${If} $5 != ""
  ${AndIf} $5 != $INSTDIR
    !insertmacro RemoveProgram "$5"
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
  !insertmacro RemoveProgram "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
