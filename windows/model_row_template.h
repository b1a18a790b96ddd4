#pragma once
// One row of the model download window's list (list 1000 of layout 108), appended once per
// catalogue model. The window fills 1001 (display name), 1002 (requirement line), 1008 (tips) and
// 1009 (how the model suits this machine, coloured by its class), shows 1003 (download, its text
// 1013) or 1004 (state holder with 1005: "等待下载", a percentage or "已下载"), writes the running
// pull's speed into 1006, shows 1014 (its text 1015: "删除", then "确认删除") under a downloaded
// model, and hides the badge 1007 when a model has no tips. Every button lies wholly inside its
// parent: a click is hit-tested against the parent first, so a part outside it takes none (1014
// sits below the card's block, so it belongs to the row itself).
// The text may carry string references ("%strN%"); substitute them before appending.

inline constexpr const char kModelRowTemplate[] = R"(<listitem height="95">
  <dlg pos="0,16,494,79">
    <img skin="model_container" pos="0,0"/>
    <img skin="icon_24_logo" pos="20,16"/>
    <text id="1001" class="text_black_16_bold" pos="54,16,384,40"></text>
    <text id="1009" class="text_fit_unknown" pos="190,16,384,40"></text>
    <text id="1002" class="text_gray_center_12_link3" pos="54,48,-10,64"></text>
    <dlg pos="394,25,474,55">
      <dlgbtn id="1003" class="button_download" correctdrawbg="1" pos="|-40,0,|40,30">
        <text id="1013" class="text_white_12_center" pos="0,0,-0,-0">下载</text>
      </dlgbtn>
      <dlgbtn id="1004" class="button_downloading" pos="|-40,0,|40,30" show="0">
        <text id="1005" class="text_white_12_center" pos="0,0,-0,-0">已下载</text>
      </dlgbtn>
    </dlg>
    <text id="1006" class="text_download_speed2" pos="394,60,474,75"></text>
  </dlg>
  <dlgbtn id="1014" class="button_remove" pos="394,74,474,92" show="0">
    <text id="1015" class="text_remove" pos="0,0,-0,-0">删除</text>
  </dlgbtn>
  <dlg id="1007" pos="0,8,170,28">
    <img skin="model_top_tips_bg" pos="0,0,155,-0"/>
    <text id="1008" class="text_model_top_tips" pos="8,0,-0,-0"></text>
  </dlg>
</listitem>)";
