<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW">
<context>
    <name>Brelo::Application</name>
    <message>
        <source>Error accessing the configuration file</source>
        <translation>存取設定檔時發生錯誤</translation>
    </message>
    <message>
        <source>There was an error while accessing the configuration file at %1. Please make sure the file can be accessed by your user.</source>
        <translation>存取位於 %1 的設定檔時發生錯誤。請確認您的使用者可以存取該檔案。</translation>
    </message>
    <message>
        <source>Quit %1</source>
        <translation>結束 %1</translation>
    </message>
</context>
<context>
    <name>main.cpp</name>
    <message>
        <source>%1 requires on a working system tray. If you are running XFCE, please follow &lt;a href=&quot;%2&quot;&gt;these instructions&lt;/a&gt;. Otherwise, please install a system tray application such as &apos;trayer&apos; and try again.</source>
        <translation>%1 需要可用的系統匣。若您使用 XFCE，請依照&lt;a href=&quot;%2&quot;&gt;這些說明&lt;/a&gt;操作。否則，請安裝 “trayer” 等系統匣程式後再試一次。</translation>
    </message>
    <message>
        <source>System Tray not available</source>
        <translation>系統匣無法使用</translation>
    </message>
</context>
<context>
    <name>Brelo::HoneyFileHelper</name>
    <message>
        <source>docx_zh_CN</source>
        <translation>000_系统文件_请勿删除</translation>
    </message>
    <message>
        <source>pdf_zh_CN</source>
        <translation>~~_系统文件_请勿删除</translation>
    </message>
    <message>
        <source>jpg_zh_CN</source>
        <translation>zzz_系统文件_请勿删除</translation>
    </message>
    <message>
        <source>docx_zh_TW</source>
        <translation>000_系統檔案_請勿刪除</translation>
    </message>
    <message>
        <source>pdf_zh_TW</source>
        <translation>~~_系統檔案_請勿刪除</translation>
    </message>
    <message>
        <source>jpg_zh_TW</source>
        <translation>zzz_系統檔案_請勿刪除</translation>
    </message>
    <message>
        <source>Honey file miss</source>
        <translation>防護檔案遺失</translation>
    </message>
    <message>
        <source>Honey file error</source>
        <translation>防護檔案被修改</translation>
    </message>
</context>
<context>
    <name>Brelo::AlertPermissionWidget</name>
    <message>
        <source>%1 Agent</source>
        <translation>%1 代理</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>確定</translation>
    </message>
    <message>
        <source>Permissions Error</source>
        <translation>無法在同步資料夾中寫入勒索軟體防護檔案。請檢查該資料夾的寫入權限。</translation>
    </message>
</context>
<context>
    <name>Brelo::RansomAttackWidget</name>
    <message>
        <source>%1 Agent</source>
        <translation>%1 代理</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>確定</translation>
    </message>
    <message>
        <source>your computer might now be under ransomware virus attack</source>
        <translation>您的電腦可能正遭受勒索病毒攻擊。所有資料夾的同步已暫停。請檢查您的檔案，確認安全後再繼續同步。</translation>
    </message>
    <message>
        <source>i have read and understood the above message</source>
        <translation>我已閱讀並理解上述訊息，繼續同步</translation>
    </message>
</context>
<context>
    <name>Brelo::DeclareRansomWidget</name>
    <message>
        <source>%1 Agent</source>
        <translation>%1 代理</translation>
    </message>
    <message>
        <source>Note</source>
        <translation>注意</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>確定</translation>
    </message>
    <message>
        <source>Show again</source>
        <translation>再次顯示</translation>
    </message>
    <message>
        <source>Ransom declare</source>
        <translation>為防範勒索軟體，每個同步資料夾中放置了幾個防護檔案。請勿開啟、修改或刪除它們；一旦它們被改動，同步將立即暫停。</translation>
    </message>
</context>
</TS>
