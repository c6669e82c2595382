# Writes a stand-in product tree into OUT for builds that have no stand-in programs
# (the Linux build): the product's file names with short text bodies, so the embedded
# container and its manifests can be exercised everywhere.
foreach(f "kestrovad.exe" "app/Kestrova.exe" "app/Kestrova.exe.config" "app/Kestrova.SceneEngine.dll"
          "Kestrova Helper.exe" "Kestrova Update.exe" "uninstall.exe" "engines/openconnect/openconnect.exe"
          "engines/openvpn/openvpn.exe")
  file(WRITE "${OUT}/${f}" "stand-in for ${f}\n")
endforeach()
